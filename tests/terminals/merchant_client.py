"""Calls the portal's merchant web service the way a partner's SOAP stack does: through
docs/merchant.wsdl with zeep, nothing hand-written on the wire.

usage: merchant_client.py WSDL URL USERNAME PASSWORD TRANSACTION_ID CLIENT_ID AMOUNT
Prints one JSON object: the answer's fields, or {"fault": ...} when the call failed.
"""
import datetime
import json
import sys

from zeep import Client

wsdl, url, username, password, transaction_id, client_id, amount = sys.argv[1:8]

client = Client(wsdl)
service = client.create_service("{http://uws.provider.com/}MerchantBinding", url)
try:
    result = service.PerformTransaction(
        password=password,
        username=username,
        amount=int(amount),
        parameters=[{"paramKey": "clientid", "paramValue": client_id}],
        transactionId=transaction_id,
        transactionTime=datetime.datetime(2024, 3, 1, 12, 0, 0,
                                          tzinfo=datetime.timezone(datetime.timedelta(hours=5))),
    )
except Exception as e:  # an empty answer is not a SOAP message: zeep refuses it
    print(json.dumps({"fault": type(e).__name__}))
    sys.exit(0)

print(json.dumps({
    "errorMsg": result.errorMsg,
    "status": result.status,
    "timeStamp": result.timeStamp,
    "providerTrnId": result.providerTrnId,
}))

"""Calls the portal's merchant web service the way a partner's SOAP stack does: through
docs/merchant.wsdl with zeep, nothing hand-written on the wire.

usage: merchant_client.py WSDL URL USERNAME PASSWORD TRANSACTION_ID CLIENT_ID AMOUNT [all]
Prints one JSON object: the answer's fields, or {"fault": ...} when the call failed. With "all",
the pay is followed by CheckTransaction, GetStatement, GetInformation, CancelTransaction and
CheckTransaction again, each answer under its own key.
"""
import datetime
import json
import sys

from zeep import Client

wsdl, url, username, password, transaction_id, client_id, amount = sys.argv[1:8]
every_operation = len(sys.argv) > 8 and sys.argv[8] == "all"

client = Client(wsdl)
service = client.create_service("{http://uws.provider.com/}MerchantBinding", url)
plus5 = datetime.timezone(datetime.timedelta(hours=5))
credentials = {"password": password, "username": username}


def common(result):
    return {"errorMsg": result.errorMsg, "status": result.status, "timeStamp": result.timeStamp}


def check():
    r = service.CheckTransaction(transactionId=transaction_id, **credentials)
    return dict(common(r), providerTrnId=r.providerTrnId, transactionState=r.transactionState,
                transactionStateErrorStatus=r.transactionStateErrorStatus,
                transactionStateErrorMsg=r.transactionStateErrorMsg)


try:
    result = service.PerformTransaction(
        amount=int(amount),
        parameters=[{"paramKey": "clientid", "paramValue": client_id}],
        transactionId=transaction_id,
        transactionTime=datetime.datetime(2024, 3, 1, 12, 0, 0, tzinfo=plus5),
        **credentials,
    )
    perform = dict(common(result), providerTrnId=result.providerTrnId)
    if not every_operation:
        print(json.dumps(perform))
        sys.exit(0)
    out = {"perform": perform, "check": check()}
    st = service.GetStatement(dateFrom=datetime.datetime(2024, 3, 1, 11, 0, 0, tzinfo=plus5),
                              dateTo=datetime.datetime(2024, 3, 1, 13, 0, 0, tzinfo=plus5), **credentials)
    out["statement"] = dict(common(st), statements=[
        {"amount": s.amount, "transactionId": s.transactionId, "transactionTime": s.transactionTime}
        for s in (st.statements or [])])
    info = service.GetInformation(parameters=[{"paramKey": "clientid", "paramValue": client_id}], **credentials)
    out["information"] = dict(common(info), paramKey=info.parameters.paramKey,
                              paramValue=info.parameters.paramValue)
    cancel = service.CancelTransaction(transactionId=transaction_id, **credentials)
    out["cancel"] = dict(common(cancel), transactionState=cancel.transactionState)
    out["checkAfter"] = check()
except Exception as e:  # an empty answer is not a SOAP message: zeep refuses it
    print(json.dumps({"fault": type(e).__name__, "detail": str(e)}))
    sys.exit(0)

print(json.dumps(out))

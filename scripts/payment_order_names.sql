-- Columns of payment_orders that hold what the billing core keeps of each order's booking and
-- reversal (account, amount to the cent, method, date), written by the portal before the call
-- leaves. The unique keys keep any two of the portal's calls apart. Run once on the billing
-- database before a portal of this version starts.
ALTER TABLE payment_orders
  ADD COLUMN booking_amount DECIMAL(20,2) NULL DEFAULT NULL,
  ADD COLUMN booking_method BIGINT NULL DEFAULT NULL,
  ADD COLUMN booking_date BIGINT NULL DEFAULT NULL,
  ADD COLUMN reversal_amount DECIMAL(20,2) NULL DEFAULT NULL,
  ADD COLUMN reversal_method BIGINT NULL DEFAULT NULL,
  ADD COLUMN reversal_date BIGINT NULL DEFAULT NULL,
  ADD UNIQUE KEY payment_orders_booking_name (personal_account_id, booking_amount, booking_method, booking_date),
  ADD UNIQUE KEY payment_orders_reversal_name (personal_account_id, reversal_amount, reversal_method, reversal_date);

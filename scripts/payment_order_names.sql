-- Columns of payment_orders that hold what the billing core keeps of each order's booking and
-- reversal (account, amount to the cent, method, date), written by the portal before the call
-- leaves. The unique keys keep any two of the portal's calls apart. Run by the database's
-- administrator (it alters the table) once the previous version has stopped, so that every order
-- it left open is marked below, and before a portal of this version starts; running it again
-- changes nothing.
--
-- An order the previous version left open may have a call at the core that no column names: the
-- columns come with date 0 on every row there is when they are added, "named by the previous
-- version, name unknown", and the rows that hold no such call are cleared below. Only this
-- version's orders can then hold no date, and this version names a call before it leaves.
ALTER TABLE payment_orders
  ADD COLUMN IF NOT EXISTS booking_amount DECIMAL(20,2) NULL DEFAULT NULL,
  ADD COLUMN IF NOT EXISTS booking_method BIGINT NULL DEFAULT NULL,
  ADD COLUMN IF NOT EXISTS booking_date BIGINT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS reversal_amount DECIMAL(20,2) NULL DEFAULT NULL,
  ADD COLUMN IF NOT EXISTS reversal_method BIGINT NULL DEFAULT NULL,
  ADD COLUMN IF NOT EXISTS reversal_date BIGINT NULL DEFAULT 0,
  ADD UNIQUE KEY IF NOT EXISTS payment_orders_booking_name (personal_account_id, booking_amount, booking_method, booking_date),
  ADD UNIQUE KEY IF NOT EXISTS payment_orders_reversal_name (personal_account_id, reversal_amount, reversal_method, reversal_date);

ALTER TABLE payment_orders
  ALTER COLUMN booking_date SET DEFAULT NULL,
  ALTER COLUMN reversal_date SET DEFAULT NULL;

-- The stamp stays only where a call may be at the core: a terminal order (payment_system_type 0)
-- in state 2 with an empty extended_id (taken for booking, outcome unknown), an online order
-- marked booking_pending:, and an order holding a reversal mark.
UPDATE payment_orders SET booking_date = NULL
 WHERE booking_date = 0
   AND NOT (COALESCE(state, 0) = 2
            AND (COALESCE(extended_id, '') LIKE 'booking_pending:%'
                 OR (payment_system_type = 0 AND COALESCE(extended_id, '') = '')));

UPDATE payment_orders SET reversal_date = NULL
 WHERE reversal_date = 0 AND COALESCE(extended_id, '') NOT IN ('reversal_in_flight', 'reversal_in_doubt');

-- ---------------------------------------------------------------------------------------------
-- Test schema of the billing database, part one: the tables of the connection set-up (module
-- registration), the payment-system templates, payment orders and recurrent payments, and the
-- first columns of `accounts`. The remaining tables, and the remaining columns of `accounts`,
-- are in schema_more.sql, loaded after this file.
--
-- The billing system owns these tables; only the columns, types, NULLs and defaults the portal
-- relies on are modelled. A column may hold NULL only where the portal reads it as nullable;
-- everywhere else a NULL fails the read. Dates are Unix seconds.
-- ---------------------------------------------------------------------------------------------

-- The portal registers its public API address here (name 'customer_portal').
CREATE TABLE modules_data (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(64) NOT NULL,
  -- A NULL url reads as no address stored.
  url VARCHAR(1024) NULL,
  PRIMARY KEY (id),
  KEY modules_data_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Rewritten from the template file at every start; ids are positions in the file.
CREATE TABLE payment_systems_template (
  id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE payment_systems_data_template (
  id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  value TEXT NOT NULL,
  payment_system_id BIGINT NOT NULL,
  description TEXT NOT NULL,
  PRIMARY KEY (id),
  KEY payment_systems_data_template_ps (payment_system_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per payment attempt. The insert writes only some columns, so every other column
-- that is read into a plain field needs its default.
CREATE TABLE payment_orders (
  id BIGINT NOT NULL AUTO_INCREMENT,
  created BIGINT NOT NULL,
  modified BIGINT NOT NULL DEFAULT 0,
  deleted INT NOT NULL DEFAULT 0,
  payment_system_type BIGINT NOT NULL DEFAULT 0,
  payment_system_name VARCHAR(255) NOT NULL,
  transaction_id VARCHAR(255) NULL DEFAULT NULL,
  transaction_time BIGINT NOT NULL DEFAULT 0,
  personal_account_id BIGINT NOT NULL,
  amount DOUBLE NOT NULL,
  iso_currency_code BIGINT NOT NULL,
  state BIGINT NULL DEFAULT NULL,
  extended_id VARCHAR(255) NOT NULL DEFAULT '',
  payment_system_amount BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  -- The duplicate test of the terminal protocols.
  KEY payment_orders_transaction (transaction_id, payment_system_name),
  KEY payment_orders_created (created, state),
  KEY payment_orders_transaction_time (payment_system_name, transaction_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Card bindings for automatic top-ups: at most one row per personal account.
CREATE TABLE customer_recurrent_payments (
  id BIGINT NOT NULL AUTO_INCREMENT,
  customer_id BIGINT NOT NULL,
  account_id BIGINT NOT NULL,
  amount DOUBLE NOT NULL,
  charge_policy BIGINT NOT NULL,
  charge_day BIGINT NOT NULL,
  next_charge_date BIGINT NOT NULL,
  charge_min_balance DOUBLE NOT NULL,
  payment_system_type BIGINT NOT NULL,
  payment_system_name VARCHAR(255) NOT NULL,
  service_key VARCHAR(255) NOT NULL,
  service_client_id VARCHAR(255) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY customer_recurrent_payments_account (account_id),
  KEY customer_recurrent_payments_customer (customer_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Personal accounts; schema_more.sql adds the other columns.
CREATE TABLE accounts (
  id BIGINT NOT NULL AUTO_INCREMENT,
  is_deleted INT NOT NULL DEFAULT 0,
  balance DOUBLE NOT NULL DEFAULT 0,
  credit DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

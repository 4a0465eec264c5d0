-- The billing schema as the portal's previous version used it: payment_orders without the columns
-- that name each call to the core (scripts/payment_order_names.sql adds them). Tests of the upgrade
-- start from it.
-- ---------------------------------------------------------------------------------------------
-- Test schema of the billing database: every table the portal reads or writes. The first part
-- holds the connection set-up (module registration), the payment-system templates, payment
-- orders, recurrent payments and `accounts`; the second the customers, tariffs, settings,
-- notifications, chat, archives and reports.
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

-- Personal accounts.
CREATE TABLE accounts (
  id BIGINT NOT NULL AUTO_INCREMENT,
  is_deleted INT NOT NULL DEFAULT 0,
  balance DOUBLE NOT NULL DEFAULT 0,
  credit DOUBLE NOT NULL DEFAULT 0,
  int_status INT NOT NULL DEFAULT 0,
  vat_rate DOUBLE NOT NULL DEFAULT 0,
  sale_tax_rate DOUBLE NOT NULL DEFAULT 0,
  external_id VARCHAR(255) NOT NULL DEFAULT '',
  block_id BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY accounts_external_id (external_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Customers, tariffs, settings, notifications, chat, archives and reports. A column may hold
-- NULL only where the portal reads it as nullable or copes with a NULL. Dates are Unix seconds
-- unless the column is a DATETIME.

-- ---------------------------------------------------------------------------------------------
-- Customers


CREATE TABLE users (
  id BIGINT NOT NULL AUTO_INCREMENT,
  login VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(255) NOT NULL DEFAULT '',
  encrypted INT NOT NULL DEFAULT 0,
  basic_account BIGINT NOT NULL DEFAULT 0,
  -- NULL makes the customer unfindable by every lookup.
  email VARCHAR(255) NULL DEFAULT '',
  full_name VARCHAR(255) NOT NULL DEFAULT '',
  mobile_telephone VARCHAR(64) NOT NULL DEFAULT '',
  actual_address VARCHAR(255) NOT NULL DEFAULT '',
  is_juridical INT NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY users_login (login),
  KEY users_basic_account (basic_account)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE users_groups_link (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  group_id BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY users_groups_link_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE users_accounts (
  id BIGINT NOT NULL AUTO_INCREMENT,
  uid BIGINT NOT NULL,
  account_id BIGINT NOT NULL,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY users_accounts_uid (uid),
  KEY users_accounts_account (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE blocks_info (
  id BIGINT NOT NULL AUTO_INCREMENT,
  account_id BIGINT NOT NULL,
  block_type BIGINT NOT NULL DEFAULT 0,
  start_date BIGINT NOT NULL DEFAULT 0,
  expire_date BIGINT NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY blocks_info_account (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE user_bonus (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  amount DOUBLE NOT NULL DEFAULT 0,
  charged DOUBLE NOT NULL DEFAULT 0,
  burn_time BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY user_bonus_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Services and service links

CREATE TABLE services_data (
  id BIGINT NOT NULL AUTO_INCREMENT,
  -- NULL is shown as "Payment" in the payments-and-charges reports.
  service_name VARCHAR(255) NULL DEFAULT '',
  service_type INT NOT NULL DEFAULT 0,  -- 3: IP traffic, the only type with a turbo mode
  tariff_id BIGINT NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Keyed by the id of its services_data row.
CREATE TABLE periodic_services_data (
  id BIGINT NOT NULL,
  cost DOUBLE NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Keyed by the id of its services_data row.
CREATE TABLE once_service_data (
  id BIGINT NOT NULL,
  cost DOUBLE NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE service_links (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  account_id BIGINT NOT NULL DEFAULT 0,
  service_id BIGINT NOT NULL,
  tariff_link_id BIGINT NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY service_links_user (user_id),
  KEY service_links_account (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Keyed by the id of its service_links row.
CREATE TABLE periodic_service_links (
  id BIGINT NOT NULL,
  cost_coef DOUBLE NULL DEFAULT NULL,  -- NULL reads as 1
  discount_period_id BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE discount_periods (
  id BIGINT NOT NULL AUTO_INCREMENT,
  static_id BIGINT NOT NULL DEFAULT 0,  -- the accounting period this is one instance of
  start_date INT NOT NULL DEFAULT 0,
  end_date INT NOT NULL DEFAULT 0,
  is_expired INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY discount_periods_static (static_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The turbo-mode values reach the portal through outer joins and are read as nullable.
CREATE TABLE turbo_mode_settings (
  id BIGINT NOT NULL AUTO_INCREMENT,
  iptraf_service_id BIGINT NOT NULL,
  once_service_id BIGINT NOT NULL DEFAULT 0,  -- the once-service that charges the turbo mode
  name VARCHAR(255) NULL,
  duration BIGINT NULL,
  incoming_limit BIGINT NULL,
  outgoing_limit BIGINT NULL,
  incoming_rate BIGINT NULL,
  outgoing_rate BIGINT NULL,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE turbo_mode_links (
  id BIGINT NOT NULL AUTO_INCREMENT,
  slink_id BIGINT NOT NULL,
  tms_id BIGINT NULL,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY turbo_mode_links_slink (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- An IP group is one or more address rows sharing ip_group_id.
CREATE TABLE ip_groups (
  id BIGINT NOT NULL AUTO_INCREMENT,
  ip_group_id BIGINT NOT NULL,
  ip BIGINT NOT NULL DEFAULT 0,  -- IPv4 address in the low 32 bits
  mask INT NOT NULL DEFAULT -1,  -- -1: a single address
  uname VARCHAR(255) NOT NULL DEFAULT '',
  upass VARCHAR(255) NOT NULL DEFAULT '',
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY ip_groups_group (ip_group_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Keyed by the id of its service_links row; joins ip_groups on ip_group_id.
CREATE TABLE iptraffic_service_links (
  id BIGINT NOT NULL,
  ip_group_id BIGINT NOT NULL,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Keyed by the id of its service_links row.
CREATE TABLE hotspot_service_links (
  id BIGINT NOT NULL,
  login VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(255) NOT NULL DEFAULT '',
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY hotspot_service_links_login (login)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Tariffs and subscriptions

CREATE TABLE tariffs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  comments VARCHAR(1024) NOT NULL DEFAULT '',
  create_date INT NOT NULL DEFAULT 0,
  change_date INT NOT NULL DEFAULT 0,
  expire_date INT NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE account_tariff_link (
  id BIGINT NOT NULL AUTO_INCREMENT,
  account_id BIGINT NOT NULL,
  tariff_id BIGINT NOT NULL,
  next_tariff_id BIGINT NOT NULL,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY account_tariff_link_account (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE tariffs_services_link (
  id BIGINT NOT NULL AUTO_INCREMENT,
  tariff_id BIGINT NOT NULL,
  service_id BIGINT NOT NULL,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY tariffs_services_link_tariff (tariff_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE switch_tariff_settings (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id BIGINT NOT NULL DEFAULT 0,
  is_enabled INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The tariffs one switch_tariff_settings row opens.
CREATE TABLE switch_tariff_data (
  id BIGINT NOT NULL AUTO_INCREMENT,
  switch_tariff_settings_id BIGINT NOT NULL,
  tariff_id BIGINT NOT NULL,
  unallow_changing INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY switch_tariff_data_settings (switch_tariff_settings_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE customer_subscriptions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  customer_id BIGINT NOT NULL,
  date BIGINT NOT NULL DEFAULT 0,
  last_pay_date BIGINT NOT NULL DEFAULT 0,
  amount DOUBLE NOT NULL DEFAULT 0,
  service_name VARCHAR(255) NOT NULL DEFAULT '',
  service_customer_id VARCHAR(255) NOT NULL DEFAULT '',
  service_key VARCHAR(255) NOT NULL DEFAULT '',
  service_type BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY customer_subscriptions_customer (customer_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE captive_users (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_phone VARCHAR(64) NOT NULL,
  captive_tariff_id BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY captive_users_phone (user_phone)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Settings

CREATE TABLE kelm5_settings (
  id BIGINT NOT NULL AUTO_INCREMENT,
  variable VARCHAR(255) NOT NULL,
  value TEXT NULL,  -- a NULL value reads as an absent variable
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY kelm5_settings_variable (variable)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE funds_flow_settings (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id BIGINT NOT NULL DEFAULT 0,
  priority BIGINT NOT NULL DEFAULT 0,
  is_enabled INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Read whole and mapped by column name: exactly these columns.
CREATE TABLE promised_payment_settings (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id BIGINT NOT NULL DEFAULT 0,
  priority BIGINT NOT NULL DEFAULT 0,
  is_enabled BIGINT NOT NULL DEFAULT 0,
  max_value BIGINT NOT NULL DEFAULT 0,
  max_duration BIGINT NOT NULL DEFAULT 0,
  interval_duration BIGINT NOT NULL DEFAULT 0,
  min_balance BIGINT NOT NULL DEFAULT 0,
  use_min_balance BIGINT NOT NULL DEFAULT 0,
  free_balance BIGINT NOT NULL DEFAULT 0,
  use_free_balance BIGINT NOT NULL DEFAULT 0,
  service_id BIGINT NOT NULL DEFAULT 0,
  flags BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- An entry names one service (tariff_id 0) or a whole tariff's services (service_id 0).
CREATE TABLE independent_connect_services (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  group_id BIGINT NOT NULL DEFAULT 0,
  service_id BIGINT NOT NULL DEFAULT 0,
  tariff_id BIGINT NOT NULL DEFAULT 0,
  accounting_period_id BIGINT NOT NULL DEFAULT 0,
  multiple_linking BIGINT NOT NULL DEFAULT 0,
  is_bonus_enabled BIGINT NOT NULL DEFAULT 0,
  is_can_be_disabled BIGINT NOT NULL DEFAULT 0,
  is_enabled INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- tariff_id matches tariffs_services_link.tariff_id.
CREATE TABLE captive_portal_tariffs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  name VARCHAR(255) NOT NULL DEFAULT '',
  tariff_id BIGINT NOT NULL DEFAULT 0,
  accounting_period_id BIGINT NOT NULL DEFAULT 0,
  group_id BIGINT NOT NULL DEFAULT 0,
  is_enabled INT NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Read whole and mapped by column name: exactly these columns. accounting_period_id matches
-- discount_periods.static_id.
CREATE TABLE rentsoft_settings (
  id BIGINT NOT NULL AUTO_INCREMENT,
  accounting_period_id BIGINT NOT NULL DEFAULT 0,
  group_id BIGINT NOT NULL DEFAULT 0,
  is_post_paid BIGINT NOT NULL DEFAULT 0,
  is_juridical BIGINT NOT NULL DEFAULT 0,
  time_shift BIGINT NOT NULL DEFAULT 0,
  is_enabled BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE rentsoft_settings_tariffs (
  id BIGINT NOT NULL AUTO_INCREMENT,
  rentsoft_setting_id BIGINT NOT NULL,
  tariff_id BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY rentsoft_settings_tariffs_setting (rentsoft_setting_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE available_reports_settings (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id BIGINT NOT NULL DEFAULT 0,
  is_enabled INT NOT NULL DEFAULT 0,
  available_reports INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE available_docs_settings (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id BIGINT NOT NULL DEFAULT 0,
  is_enabled INT NOT NULL DEFAULT 0,
  available_docs INT NOT NULL DEFAULT 0,
  is_userinfo_enabled INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE available_activating_card (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id BIGINT NOT NULL DEFAULT 0,
  is_enabled INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE tech_support_chat_settings (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id BIGINT NOT NULL DEFAULT 0,
  is_enabled INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE edit_profile_settings (
  id BIGINT NOT NULL AUTO_INCREMENT,
  group_id BIGINT NOT NULL DEFAULT 0,
  is_enabled INT NOT NULL DEFAULT 0,
  available_fields INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Notifications

CREATE TABLE user_notification_messages (
  id BIGINT NOT NULL AUTO_INCREMENT,
  user_id BIGINT NOT NULL,
  executed TINYINT(1) NOT NULL DEFAULT 0,
  creation_timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  execution_timestamp DATETIME NULL DEFAULT NULL,  -- NULL until the first attempt
  send_at_appointed_time TINYINT(1) NOT NULL DEFAULT 0,
  template_id BIGINT NOT NULL DEFAULT 0,
  subject VARCHAR(255) NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  sending_method VARCHAR(255) NOT NULL DEFAULT '',
  retries INT NOT NULL DEFAULT 0,
  hash VARCHAR(255) NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY user_notification_messages_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE user_notification_messages_templates (
  id BIGINT NOT NULL AUTO_INCREMENT,
  subject_template VARCHAR(255) NOT NULL DEFAULT '',
  message_template TEXT NOT NULL DEFAULT '',
  send_at_appointed_time TINYINT(1) NOT NULL DEFAULT 0,
  settings TEXT NOT NULL DEFAULT '',
  event VARCHAR(255) NOT NULL DEFAULT '',
  send_email TINYINT(1) NOT NULL DEFAULT 0,
  send_sms TINYINT(1) NOT NULL DEFAULT 0,
  send_push TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per customer (id is the customer id). A new row takes every default.
CREATE TABLE user_notification_policy (
  id BIGINT NOT NULL,
  send_email TINYINT(1) NOT NULL DEFAULT 0,
  send_sms TINYINT(1) NOT NULL DEFAULT 0,
  send_push TINYINT(1) NOT NULL DEFAULT 0,
  send_at_appointed_time TINYINT(1) NOT NULL DEFAULT 0,
  appointed_time TIME NOT NULL DEFAULT '00:00:00',
  block_prediction_days BIGINT NOT NULL DEFAULT 0,
  balance_threshold BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Support chat

CREATE TABLE tech_support_chat (
  id BIGINT NOT NULL AUTO_INCREMENT,
  message TEXT NOT NULL,
  last_update BIGINT NOT NULL DEFAULT 0,
  client_id BIGINT NULL DEFAULT NULL,  -- staff announcements may leave it NULL
  group_id BIGINT NOT NULL DEFAULT -1,  -- -1 one customer, 0 everybody, else a customer group
  is_admin_origin TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY tech_support_chat_client (client_id),
  KEY tech_support_chat_group (group_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Report tables (live)

CREATE TABLE payment_methods (
  id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Archive type 7.
CREATE TABLE payment_transactions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  account_id BIGINT NOT NULL,
  actual_date BIGINT NOT NULL DEFAULT 0,
  payment_incurrency DOUBLE NOT NULL DEFAULT 0,
  method BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY payment_transactions_account_date (account_id, actual_date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Archive type 1. Its archives are also read by the per-service-link traffic report, which
-- sums `discount`.
CREATE TABLE discount_transactions_all (
  id BIGINT NOT NULL AUTO_INCREMENT,
  account_id BIGINT NOT NULL,
  discount_date BIGINT NOT NULL DEFAULT 0,
  discount DOUBLE NOT NULL DEFAULT 0,
  discount_with_tax DOUBLE NOT NULL DEFAULT 0,  -- positive takes money
  service_id BIGINT NOT NULL DEFAULT 0,
  slink_id BIGINT NOT NULL DEFAULT 0,
  charge_type INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY discount_transactions_all_account_date (account_id, discount_date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Archive type 2.
CREATE TABLE discount_transactions_iptraffic_all (
  id BIGINT NOT NULL AUTO_INCREMENT,
  account_id BIGINT NOT NULL,
  slink_id BIGINT NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0,
  base_cost DOUBLE NOT NULL DEFAULT 0,
  discount DOUBLE NOT NULL DEFAULT 0,
  discount_with_tax DOUBLE NOT NULL DEFAULT 0,
  t_class BIGINT NOT NULL DEFAULT 0,
  discount_date INT NOT NULL DEFAULT 0,
  ipid BIGINT NOT NULL DEFAULT 0,  -- IPv4 address as a number, signed or unsigned 32-bit
  ip6id_low BIGINT NOT NULL DEFAULT 0,
  ip6id_high BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY discount_transactions_iptraffic_all_account_date (account_id, discount_date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE t_class (
  id BIGINT NOT NULL,
  t_class_name VARCHAR(255) NOT NULL DEFAULT '',
  is_deleted INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Archive type 5. Octet counters hold the part below 2^32; the gigawords the rest.
CREATE TABLE dhs_sessions_log (
  id BIGINT NOT NULL AUTO_INCREMENT,
  account_id BIGINT NOT NULL,
  last_update_date INT UNSIGNED NOT NULL DEFAULT 0,
  User_Name VARCHAR(255) NOT NULL DEFAULT '',
  Acct_Input_Octets BIGINT NOT NULL DEFAULT 0,
  Acct_Output_Octets BIGINT NOT NULL DEFAULT 0,
  Acct_Session_Time BIGINT UNSIGNED NOT NULL DEFAULT 0,
  recv_date INT NOT NULL DEFAULT 0,
  Acct_Input_Gigawords BIGINT NOT NULL DEFAULT 0,
  Acct_Output_Gigawords BIGINT NOT NULL DEFAULT 0,
  -- IPv4 address as a number; billing versions store it signed or unsigned.
  Framed_IP_Address BIGINT NOT NULL DEFAULT 0,
  Calling_Station_Id VARCHAR(255) NOT NULL DEFAULT '',
  Called_Station_Id VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY dhs_sessions_log_account_update (account_id, last_update_date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Archive type 6.
CREATE TABLE dhs_sessions_detail (
  id BIGINT NOT NULL AUTO_INCREMENT,
  dhs_sess_id BIGINT NOT NULL,
  sum_cost DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY dhs_sessions_detail_session (dhs_sess_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Archive type 3.
CREATE TABLE tel_sessions_log (
  id BIGINT NOT NULL AUTO_INCREMENT,
  account_id BIGINT NOT NULL,
  recv_date INT NOT NULL DEFAULT 0,
  session_start_date INT NOT NULL DEFAULT 0,
  Acct_Session_Time INT NOT NULL DEFAULT 0,
  Called_Station_Id VARCHAR(255) NOT NULL DEFAULT '',
  Calling_Station_Id VARCHAR(255) NOT NULL DEFAULT '',
  User_Name VARCHAR(255) NOT NULL DEFAULT '',
  Acct_Status_Type INT NOT NULL DEFAULT 0,
  h323_disconnect_cause VARCHAR(255) NOT NULL DEFAULT '',
  zone_id INT NOT NULL DEFAULT 0,
  did INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY tel_sessions_log_account_recv (account_id, recv_date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Archive type 4.
CREATE TABLE tel_sessions_detail (
  id BIGINT NOT NULL AUTO_INCREMENT,
  dhs_sess_id BIGINT NOT NULL,
  sum_cost DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY tel_sessions_detail_session (dhs_sess_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------------------------------------
-- Archives

-- One row per archive table; table_type 1..7 as noted on the live tables above.
CREATE TABLE archives (
  id BIGINT NOT NULL AUTO_INCREMENT,
  archive_id BIGINT NOT NULL DEFAULT 0,
  table_type INT NOT NULL,
  table_name VARCHAR(255) NOT NULL,
  start_date BIGINT NOT NULL DEFAULT 0,
  end_date BIGINT NOT NULL DEFAULT 0,
  is_remote TINYINT(1) NOT NULL DEFAULT 0,  -- 1: the table lives in the archive database
  PRIMARY KEY (id),
  KEY archives_type (table_type)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Archive tables have whatever name `archives` gives them (the billing system makes one per
-- period, typically per month) and the columns of their live table. One example of each type
-- follows, not listed in `archives`: a test lists the tables it uses and creates further ones,
-- also in a second database standing in for the remote archive, the same way.
CREATE TABLE payment_transactions_202401 LIKE payment_transactions;                               -- 7
CREATE TABLE discount_transactions_all_202401 LIKE discount_transactions_all;                     -- 1
CREATE TABLE discount_transactions_iptraffic_all_202401 LIKE discount_transactions_iptraffic_all; -- 2
CREATE TABLE tel_sessions_log_202401 LIKE tel_sessions_log;                                       -- 3
CREATE TABLE tel_sessions_detail_202401 LIKE tel_sessions_detail;                                 -- 4
CREATE TABLE dhs_sessions_log_202401 LIKE dhs_sessions_log;                                       -- 5
CREATE TABLE dhs_sessions_detail_202401 LIKE dhs_sessions_detail;                                 -- 6

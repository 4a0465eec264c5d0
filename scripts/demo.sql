-- A small demo data set for scripts/run: three customers with accounts and tariffs.
-- Passwords are stored in plain text (encrypted = 0): alice/alice, bob/bob, carol/carol.
INSERT INTO tariffs (id, name, comments) VALUES
  (1, 'Home 100', '100 Mbit/s'),
  (2, 'Home 500', '500 Mbit/s');

INSERT INTO accounts (id, balance, credit, int_status, external_id) VALUES
  (1001, 250.00, 0, 1, 'EXT-1001'),
  (1002, -12.50, 100, 1, 'EXT-1002'),
  (1003, 0, 0, 0, 'EXT-1003'),
  (1004, 40.00, 0, 1, 'EXT-1004');

INSERT INTO users (id, login, password, encrypted, basic_account, email, full_name, mobile_telephone, actual_address) VALUES
  (1, 'alice', 'alice', 0, 1001, 'alice@example.org', 'Alice Example', '+10000000001', '1 Main Street'),
  (2, 'bob', 'bob', 0, 1002, 'bob@example.org', 'Bob Example', '+10000000002', '2 Main Street'),
  (3, 'carol', 'carol', 0, 1003, 'carol@example.org', 'Carol Example', '+10000000003', '3 Main Street');

INSERT INTO users_accounts (uid, account_id) VALUES (1, 1001), (1, 1004), (2, 1002), (3, 1003);
INSERT INTO users_groups_link (user_id, group_id) VALUES (1, 1), (2, 1), (3, 2);
INSERT INTO account_tariff_link (account_id, tariff_id, next_tariff_id) VALUES
  (1001, 1, 0), (1002, 2, 0), (1003, 1, 2), (1004, 1, 0);

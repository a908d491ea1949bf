-- The demo's database: a shared reading list. scripts/run.sh builds a fresh
-- SQLite file from this script on every start:
--   sqlite3 demo.db < demo/schema.sql

PRAGMA journal_mode = WAL;

-- People who may add books. Passwords are kept as MD5 digests only: the
-- login route compares the digest of what was typed (a field with
-- "escape": "md5"), so no password is ever stored or compared in clear.
CREATE TABLE users (
  id           INTEGER PRIMARY KEY,
  login        TEXT NOT NULL UNIQUE,
  name         TEXT NOT NULL,
  password_md5 TEXT NOT NULL CHECK (length(password_md5) = 32),
  role         TEXT NOT NULL DEFAULT 'member'
);

CREATE TABLE books (
  id       INTEGER PRIMARY KEY,
  title    TEXT NOT NULL CHECK (title <> ''),
  author   TEXT NOT NULL,
  year     INTEGER,
  rating   REAL,
  added_by TEXT NOT NULL,
  added_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Two accounts: demo / demo and guest / guest.
INSERT INTO users (login, name, password_md5, role) VALUES
  ('demo',  'Dana Demo',  'fe01ce2a7fbac8fafaed7c982a04e229', 'member'),
  ('guest', 'Gus Guest',  '084e0343a0486ff05530df6c705c8bb4', 'guest');

INSERT INTO books (title, author, year, rating, added_by) VALUES
  ('The C Programming Language', 'Brian W. Kernighan, Dennis M. Ritchie', 1978, 4.5, 'demo'),
  ('SQL and Relational Theory', 'C. J. Date', 2009, 4, 'demo'),
  ('Designing Data-Intensive Applications', 'Martin Kleppmann', 2017, 4.75, 'demo'),
  ('The Art of Computer Programming', 'Donald E. Knuth', 1968, NULL, 'guest');

-- The table the SQLite fleet example reads: one TCP server per row.
CREATE TABLE IF NOT EXISTS relay_rows (id TEXT PRIMARY KEY, port INTEGER, enabled INTEGER);
INSERT OR REPLACE INTO relay_rows VALUES ('north', 5101, 1), ('south', 5102, 1), ('spare', 5103, 0);

#!/usr/bin/env python3
"""tdspeer: a small TDS 7.x server that stands in for Microsoft SQL Server in
Tesk's tests, backed by an in-memory SQLite database.

    tdspeer.py --port PORT --user NAME --password TEXT [--database NAME] [--verbose]

Listens on 127.0.0.1:PORT (0 picks a free port), prints "port N" on standard
output once it accepts connections, and stops on SIGTERM or SIGINT. Every
session gets a SQLite connection of its own to one shared in-memory database,
so that what one session commits the next one reads. README.md beside this
file lists what the peer speaks and what it does not.
"""

import argparse
import datetime
import decimal
import itertools
import re
import signal
import socketserver
import sqlite3
import struct
import sys
import threading
import time

# ---------------------------------------------------------------------------
# Protocol constants.

PKT_SQL_BATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_LOGIN7 = 0x10
PKT_PRELOGIN = 0x12

STATUS_EOM = 0x01

TOKEN_COLMETADATA = 0x81
TOKEN_RETURNSTATUS = 0x79
TOKEN_ERROR = 0xAA
TOKEN_INFO = 0xAB
TOKEN_LOGINACK = 0xAD
TOKEN_ROW = 0xD1
TOKEN_ENVCHANGE = 0xE3
TOKEN_DONE = 0xFD
TOKEN_DONEPROC = 0xFE
TOKEN_DONEINPROC = 0xFF

DONE_MORE = 0x0001
DONE_ERROR = 0x0002
DONE_INXACT = 0x0004
DONE_COUNT = 0x0010
DONE_ATTN = 0x0020

ENCRYPT_NOT_SUP = 0x02

# SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, case-insensitive, sort id 52
# (code page 1252). varchar and char data travel in that code page.
COLLATION = b"\x09\x04\xd0\x00\x34"
VARCHAR_CODEC = "cp1252"

SERVER_NAME = "TDSPEER"
PROGRAM_NAME = "Microsoft SQL Server"
PROGRAM_VERSION = bytes([15, 0, 0x07, 0xD0])  # 15.0.2000

TDS71 = 0x71000001
TDS72 = 0x72090002
TDS73 = 0x730A0003

# How long a statement waits for a table another session has locked.
LOCK_TIMEOUT_SECONDS = 10.0

# Procedure id of sp_executesql when an RPC names it by number.
SP_EXECUTESQL_ID = 10

DATE_ZERO = datetime.date(1, 1, 1)
DATETIME_ZERO = datetime.date(1900, 1, 1)

VERBOSE = False

# Session ids (@@SPID), counted from 51 as on SQL Server.
SESSION_IDS = itertools.count(51)


def log(*parts):
    if VERBOSE:
        print("tdspeer:", *parts, file=sys.stderr, flush=True)


class ServerError(Exception):
    """An error answered to the client as SQL Server would: an ERROR token
    with number, state and severity."""

    def __init__(self, number, severity, message, state=1):
        super().__init__(message)
        self.number = number
        self.severity = severity
        self.message = message
        self.state = state


class ClientGone(Exception):
    """The client closed the connection."""


# ---------------------------------------------------------------------------
# Wire helpers.


def ucs2(text):
    return text.encode("utf-16-le")


def b_varchar(text):
    data = ucs2(text)
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = ucs2(text)
    return struct.pack("<H", len(data) // 2) + data


class Reader:
    """Reads little-endian fields from a message payload."""

    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, count):
        if self.pos + count > len(self.data):
            raise ServerError(4002, 16, "The incoming tabular data stream (TDS) protocol stream is incorrect.")
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def unpack(self, fmt):
        values = struct.unpack_from("<" + fmt, self.take(struct.calcsize("<" + fmt)))
        return values[0] if len(values) == 1 else values

    def b_varchar(self):
        return self.take(self.unpack("B") * 2).decode("utf-16-le")

    def us_varchar(self):
        return self.take(self.unpack("H") * 2).decode("utf-16-le")

    def at_end(self):
        return self.pos >= len(self.data)


# ---------------------------------------------------------------------------
# Column types: what a result column is described as and how its values are
# written. A type is a base name (as SQL Server spells it) and its arguments.

# Base names the peer describes, with the arguments a bare name implies.
TYPE_DEFAULTS = {
    "tinyint": (), "smallint": (), "int": (), "bigint": (), "bit": (),
    "real": (), "float": ("53",), "decimal": ("18", "0"), "numeric": ("18", "0"),
    "money": (), "smallmoney": (), "date": (), "time": ("7",),
    "datetime": (), "smalldatetime": (), "datetime2": ("7",),
    "char": ("1",), "varchar": ("8000",), "nchar": ("1",), "nvarchar": ("4000",),
    "binary": ("1",), "varbinary": ("8000",),
    "text": ("max",), "ntext": ("max",), "image": ("max",),
}


def type_of(base, args):
    """(base, args) of a type written as base and its arguments, or None when
    the peer does not describe it."""
    base = base.lower()
    if base not in TYPE_DEFAULTS:
        return None
    return base, tuple(a.lower() for a in args) or TYPE_DEFAULTS[base]


class Catalog:
    """The declared SQL Server type of every column of every table made with
    CREATE TABLE, which SQLite does not keep."""

    def __init__(self):
        self.lock = threading.Lock()
        self.tables = {}  # table name -> {column name -> sqltype}, names in lower case

    def add(self, table, columns):
        with self.lock:
            self.tables[table.lower()] = columns

    def drop(self, table):
        with self.lock:
            self.tables.pop(table.lower(), None)

    def column_type(self, statement, column):
        """The declared type of a result column named column, looked up in
        the tables that statement names."""
        with self.lock:
            for name in identifiers(statement):
                sqltype = self.tables.get(name, {}).get(column.lower())
                if sqltype:
                    return sqltype
        return None


CATALOG = Catalog()


def conversion_error(value, target):
    return ServerError(245, 16, "Conversion failed when converting the value '%s' to data type %s." % (value, target))


def as_int(value, target):
    try:
        if isinstance(value, float):
            return int(value)
        if isinstance(value, (bytes, bytearray)):
            return int.from_bytes(value, "big", signed=False)
        text = str(value).strip()
        return int(decimal.Decimal(text)) if re.fullmatch(r"[-+]?\d+(\.\d*)?", text) else int(text)
    except (ValueError, decimal.InvalidOperation):
        raise conversion_error(value, target)


def as_decimal(value, target):
    try:
        return decimal.Decimal(str(value).strip())
    except decimal.InvalidOperation:
        raise conversion_error(value, target)


def as_float(value, target):
    try:
        return float(value)
    except (TypeError, ValueError):
        raise conversion_error(value, target)


def as_text(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    if isinstance(value, float):
        return repr(value)
    return str(value)


def as_bytes(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, int):
        return value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    return as_text(value).encode("utf-16-le")


DATE_PATTERN = re.compile(r"\s*(\d{4})-(\d{1,2})-(\d{1,2})")
TIME_PATTERN = re.compile(r"[ T]?(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?\s*$")


def as_date(value, target):
    match = DATE_PATTERN.match(as_text(value))
    try:
        if match:
            return datetime.date(*map(int, match.groups()))
    except ValueError:
        pass
    raise ServerError(241, 16, "Conversion failed when converting date and/or time from character string.")


def as_clock(value):
    """(seconds since midnight, nanoseconds) of a time or the time part of a
    date and time; midnight when there is none."""
    text = as_text(value).strip()
    date = DATE_PATTERN.match(text)
    rest = text[date.end():] if date else text
    if not rest.strip():
        return 0, 0
    match = TIME_PATTERN.match(rest)
    if not match:
        raise ServerError(241, 16, "Conversion failed when converting date and/or time from character string.")
    hour, minute, second, fraction = match.groups()
    nanoseconds = int((fraction or "").ljust(9, "0")[:9])
    return int(hour) * 3600 + int(minute) * 60 + int(second or 0), nanoseconds


def time_length(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


def time_units(value, scale):
    seconds, nanoseconds = as_clock(value)
    return seconds * 10 ** scale + nanoseconds // 10 ** (9 - scale)


def decimal_size(precision):
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


def plp(data):
    """A value of a (max) type in partially length-prefixed form."""
    if data is None:
        return b"\xff" * 8
    chunk = struct.pack("<I", len(data)) + data if data else b""
    return struct.pack("<Q", len(data)) + chunk + struct.pack("<I", 0)


class ColumnType:
    """The wire description of one result column and the writer of its values."""

    def __init__(self, base, args, version):
        self.base = base
        self.args = args
        self.version = version
        self.describe = getattr(self, "_" + base, None)
        if self.describe is None:
            raise ServerError(50000, 16, "tdspeer cannot describe type %s" % base)
        self.info, self.write = self.describe()

    # Integers, bits and floating point: the nullable forms with a size byte.
    def _integer(self, size, signed=True):
        def write(value):
            if value is None:
                return b"\x00"
            number = as_int(value, self.base)
            try:
                return bytes([size]) + number.to_bytes(size, "little", signed=signed)
            except OverflowError:
                raise ServerError(8115, 16, "Arithmetic overflow error converting expression to data type %s." % self.base)
        return bytes([0x26, size]), write

    def _tinyint(self):
        return self._integer(1, signed=False)

    def _smallint(self):
        return self._integer(2)

    def _int(self):
        return self._integer(4)

    def _bigint(self):
        return self._integer(8)

    def _bit(self):
        def write(value):
            if value is None:
                return b"\x00"
            text = as_text(value).strip().lower()
            flag = text == "true" or (text != "false" and as_int(value, "bit") != 0)
            return b"\x01" + bytes([1 if flag else 0])
        return bytes([0x68, 1]), write

    def _floating(self, size):
        def write(value):
            if value is None:
                return b"\x00"
            return bytes([size]) + struct.pack("<f" if size == 4 else "<d", as_float(value, self.base))
        return bytes([0x6D, size]), write

    def _real(self):
        return self._floating(4)

    def _float(self):
        return self._floating(4 if int(self.args[0]) <= 24 else 8)

    def _exact(self, token):
        precision, scale = int(self.args[0]), int(self.args[1])
        size = decimal_size(precision)

        def write(value):
            if value is None:
                return b"\x00"
            number = as_decimal(value, self.base).scaleb(scale).to_integral_value(decimal.ROUND_HALF_UP)
            magnitude = abs(int(number))
            if magnitude >= 10 ** precision:
                raise ServerError(8115, 16, "Arithmetic overflow error converting %s to data type numeric." % self.base)
            return bytes([size, 1 if number >= 0 else 0]) + magnitude.to_bytes(size - 1, "little")
        return bytes([token, size, precision, scale]), write

    def _decimal(self):
        return self._exact(0x6A)

    def _numeric(self):
        return self._exact(0x6C)

    def _currency(self, size):
        def write(value):
            if value is None:
                return b"\x00"
            units = int((as_decimal(value, self.base) * 10000).to_integral_value(decimal.ROUND_HALF_UP))
            if size == 4:
                return b"\x04" + struct.pack("<i", units)
            return b"\x08" + struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)
        return bytes([0x6E, size]), write

    def _money(self):
        return self._currency(8)

    def _smallmoney(self):
        return self._currency(4)

    # Dates and times: their own types from TDS 7.3 on, text before.
    def _date(self):
        if self.version < TDS73:
            return self._as_text(lambda value: as_date(value, "date").isoformat())

        def write(value):
            if value is None:
                return b"\x00"
            days = (as_date(value, "date") - DATE_ZERO).days
            return b"\x03" + days.to_bytes(3, "little")
        return bytes([0x28]), write

    def _time(self):
        scale = int(self.args[0])
        if self.version < TDS73:
            return self._as_text(lambda value: clock_text(value, scale))

        def write(value):
            if value is None:
                return b"\x00"
            length = time_length(scale)
            return bytes([length]) + time_units(value, scale).to_bytes(length, "little")
        return bytes([0x29, scale]), write

    def _datetime2(self):
        scale = int(self.args[0])
        if self.version < TDS73:
            return self._as_text(lambda value: as_date(value, "datetime2").isoformat() + " " + clock_text(value, scale))

        def write(value):
            if value is None:
                return b"\x00"
            length = time_length(scale)
            days = (as_date(value, "datetime2") - DATE_ZERO).days
            return (bytes([length + 3]) + time_units(value, scale).to_bytes(length, "little")
                    + days.to_bytes(3, "little"))
        return bytes([0x2A, scale]), write

    def _datetime(self):
        def write(value):
            if value is None:
                return b"\x00"
            days = (as_date(value, "datetime") - DATETIME_ZERO).days
            seconds, nanoseconds = as_clock(value)
            ticks = round((seconds + nanoseconds / 1e9) * 300)
            return b"\x08" + struct.pack("<iI", days, ticks)
        return bytes([0x6F, 8]), write

    def _smalldatetime(self):
        def write(value):
            if value is None:
                return b"\x00"
            days = (as_date(value, "smalldatetime") - DATETIME_ZERO).days
            minutes = round(as_clock(value)[0] / 60)
            return b"\x04" + struct.pack("<HH", days, minutes)
        return bytes([0x6F, 4]), write

    # Character and binary data: bounded types with a 2-byte length, (max)
    # types in PLP form.
    def _sized(self, token, unit, encode, pad, collated):
        length = self.args[0]
        bounded = length != "max"
        if not bounded and self.version < TDS72:
            raise ServerError(50000, 16, "tdspeer needs TDS 7.2 for %s(max)" % self.base)
        limit = int(length) * unit if bounded else 0xFFFF
        info = bytes([token]) + struct.pack("<H", limit) + (COLLATION if collated else b"")

        def write(value):
            if value is None:
                return b"\xff\xff" if bounded else plp(None)
            data = encode(value)
            if pad is not None:
                data = data.ljust(limit, pad)
            if not bounded:
                return plp(data)
            if len(data) > limit:
                raise ServerError(8152, 16, "String or binary data would be truncated.")
            return struct.pack("<H", len(data)) + data
        return info, write

    def _char(self):
        return self._sized(0xAF, 1, lambda v: as_text(v).encode(VARCHAR_CODEC, "replace"), b" ", True)

    def _varchar(self):
        return self._sized(0xA7, 1, lambda v: as_text(v).encode(VARCHAR_CODEC, "replace"), None, True)

    def _text(self):
        return ColumnType("varchar", ("max",), self.version).describe()

    def _nchar(self):
        return self._sized(0xEF, 2, lambda v: ucs2(as_text(v)), ucs2(" "), True)

    def _nvarchar(self):
        return self._sized(0xE7, 2, lambda v: ucs2(as_text(v)), None, True)

    def _ntext(self):
        return ColumnType("nvarchar", ("max",), self.version).describe()

    def _binary(self):
        return self._sized(0xAD, 1, as_bytes, b"\x00", False)

    def _varbinary(self):
        return self._sized(0xA5, 1, as_bytes, None, False)

    def _image(self):
        return ColumnType("varbinary", ("max",), self.version).describe()

    def _as_text(self, to_text):
        info, write = ColumnType("nvarchar", ("40",), self.version).describe()
        return info, lambda value: write(None if value is None else to_text(value))


def clock_text(value, scale):
    seconds, nanoseconds = as_clock(value)
    text = "%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
    return text + ("." + str(nanoseconds).zfill(9)[:scale] if scale else "")


def inferred_type(values):
    """The type of a column from its values when no declared type is known."""
    present = [v for v in values if v is not None]
    if not present:
        return "int", ()
    first = present[0]
    if isinstance(first, int):
        wide = any(isinstance(v, int) and not -2 ** 31 <= v < 2 ** 31 for v in present)
        return ("bigint" if wide else "int"), ()
    if isinstance(first, float):
        return "float", ("53",)
    if isinstance(first, (bytes, bytearray)):
        longest = max(len(as_bytes(v)) for v in present)
        return "varbinary", ("8000",) if longest <= 8000 else ("max",)
    longest = max(len(ucs2(as_text(v))) // 2 for v in present)
    return "nvarchar", ("4000",) if longest <= 4000 else ("max",)


# ---------------------------------------------------------------------------
# Statements: splitting a batch, turning T-SQL spellings SQLite lacks into
# SQLite's, and the statements the peer answers itself.


def scan(sql):
    """Yields (kind, text) pieces: "quoted" for string literals, quoted
    identifiers and comments, "code" for everything else."""
    pos, start = 0, 0
    while pos < len(sql):
        char = sql[pos]
        end = None
        if char in "'\"[":
            close = "]" if char == "[" else char
            end = pos + 1
            while end < len(sql):
                if sql[end] == close:
                    if close != "]" and sql[end + 1:end + 2] == close:
                        end += 2
                        continue
                    break
                end += 1
            end += 1
        elif sql.startswith("--", pos):
            end = sql.find("\n", pos)
            end = len(sql) if end < 0 else end
        elif sql.startswith("/*", pos):
            end = sql.find("*/", pos + 2)
            end = len(sql) if end < 0 else end + 2
        if end is None:
            pos += 1
            continue
        if start < pos:
            yield "code", sql[start:pos]
        yield "quoted", sql[pos:end]
        pos = start = end
    if start < len(sql):
        yield "code", sql[start:]


def split_statements(sql):
    statements, current = [], ""
    for kind, text in scan(sql):
        if kind == "quoted":
            current += text
            continue
        parts = text.split(";")
        current += parts[0]
        for part in parts[1:]:
            statements.append(current)
            current = part
    statements.append(current)
    return [s.strip() for s in statements if s.strip()]


HEX_LITERAL = re.compile(r"(?<![\w@$#])0x([0-9A-Fa-f]*)")
MAX_LENGTH = re.compile(r"\(\s*max\s*\)", re.IGNORECASE)


def identifiers(sql):
    """The names in sql outside literals and comments, in lower case."""
    names = []
    for kind, text in scan(sql):
        if kind == "code":
            names += re.findall(r"[A-Za-z_][\w$#]*", text)
        elif text.startswith("["):
            names.append(text[1:-1])
    return [name.lower() for name in names]


def to_sqlite(sql):
    """N'...' literals lose their N, 0x... literals become X'...', and a
    (max) length, which SQLite cannot read, is dropped."""
    out = []
    pieces = list(scan(sql))
    for index, (kind, text) in enumerate(pieces):
        if kind == "code":
            following = pieces[index + 1][1] if index + 1 < len(pieces) else ""
            if following.startswith("'") and re.search(r"(?<![\w@$#])[Nn]$", text):
                text = text[:-1]
            text = MAX_LENGTH.sub("", HEX_LITERAL.sub(lambda m: "X'%s'" % m.group(1), text))
        out.append(text)
    return "".join(out)


CREATE_TABLE = re.compile(r"create\s+table\s+(?:if\s+not\s+exists\s+)?([\w\[\]\".]+)\s*\((.*)\)",
                          re.IGNORECASE | re.DOTALL)
DROP_TABLE = re.compile(r"drop\s+table\s+(?:if\s+exists\s+)?([\w\[\]\".]+)", re.IGNORECASE)
COLUMN_DEFINITION = re.compile(r"\s*([\w\[\]\"]+)\s+(\w+)\s*(?:\(\s*(\w+)\s*(?:,\s*(\w+)\s*)?\))?")


def unquoted(name):
    return name.strip("[]\"").split(".")[-1]


def declared_columns(body):
    """{column name: sqltype} of the column definitions of a CREATE TABLE."""
    columns, depth, start = {}, 0, 0
    pieces = []
    for index, char in enumerate(body):
        depth += char == "("
        depth -= char == ")"
        if char == "," and depth == 0:
            pieces.append(body[start:index])
            start = index + 1
    pieces.append(body[start:])
    for piece in pieces:
        match = COLUMN_DEFINITION.match(piece)
        if match:
            name, base, *args = match.groups()
            sqltype = type_of(base, [a for a in args if a])
            if sqltype:
                columns[unquoted(name).lower()] = sqltype
    return columns


BEGIN = re.compile(r"begin\s+tran(saction)?(\s+\w+)?", re.IGNORECASE)
COMMIT = re.compile(r"commit(\s+(tran(saction)?|work))?(\s+\w+)?", re.IGNORECASE)
ROLLBACK = re.compile(r"rollback(\s+(tran(saction)?|work))?(\s+\w+)?", re.IGNORECASE)
TRANCOUNT = re.compile(r"select\s+@@trancount", re.IGNORECASE)
SPID = re.compile(r"select\s+@@spid", re.IGNORECASE)
SET_OPTION = re.compile(r"set\s+\w+(\s+.*)?", re.IGNORECASE | re.DOTALL)
WAITFOR = re.compile(r"waitfor\s+delay\s+'(\d+):(\d+):(\d+)(\.\d+)?'", re.IGNORECASE)


def sqlite_error(error):
    """The SQL Server error that comes closest to a SQLite error."""
    text = str(error)
    match = re.match(r"no such table: (\S+)", text)
    if match:
        return ServerError(208, 16, "Invalid object name '%s'." % match.group(1))
    match = re.match(r"no such column: (\S+)", text)
    if match:
        return ServerError(207, 16, "Invalid column name '%s'." % match.group(1))
    match = re.match(r'near "(.*)": syntax error', text)
    if match:
        return ServerError(102, 15, "Incorrect syntax near '%s'." % match.group(1))
    if text.startswith("UNIQUE constraint failed"):
        return ServerError(2627, 14, "Violation of UNIQUE KEY constraint. Cannot insert duplicate key (%s)." % text)
    match = re.match(r"table (\S+) already exists", text)
    if match:
        return ServerError(2714, 16, "There is already an object named '%s' in the database." % match.group(1))
    return ServerError(50000, 16, text)


# ---------------------------------------------------------------------------
# One client session.


class Reply:
    """The tokens of one answer, sent as reply packets."""

    def __init__(self, session):
        self.session = session
        self.parts = []

    def add(self, data):
        self.parts.append(data)

    def done(self, token, status, count=0):
        width = "<Q" if self.session.version >= TDS72 else "<I"
        self.add(struct.pack("<BHH", token, status, 0) + struct.pack(width, count))

    def message(self, token, number, severity, text, state=1):
        line = struct.pack("<i" if self.session.version >= TDS72 else "<h", 1)
        body = (struct.pack("<iBB", number, state, severity) + us_varchar(text)
                + b_varchar(SERVER_NAME) + b_varchar("") + line)
        self.add(bytes([token]) + struct.pack("<H", len(body)) + body)

    def error(self, error):
        self.message(TOKEN_ERROR, error.number, error.severity, error.message, error.state)

    def envchange(self, kind, new, old):
        body = bytes([kind]) + new + old
        self.add(bytes([TOKEN_ENVCHANGE]) + struct.pack("<H", len(body)) + body)

    def result_set(self, names, rows, statement=""):
        version = self.session.version
        types = []
        for index, name in enumerate(names):
            hint = re.fullmatch(r"(.*?)\s*\[(\w+)(?:\((\w+)(?:,(\w+))?\))?\]", name)
            if hint:
                name = names[index] = hint.group(1)
            sqltype = (type_of(hint.group(2), [a for a in hint.groups()[2:] if a]) if hint else
                    CATALOG.column_type(statement, name))
            base, args = sqltype or inferred_type([row[index] for row in rows])
            types.append(ColumnType(base, args, version))
        usertype = struct.pack("<I" if version >= TDS72 else "<H", 0)
        meta = bytearray([TOKEN_COLMETADATA]) + struct.pack("<H", len(names))
        for name, column in zip(names, types):
            meta += usertype + struct.pack("<H", 0x0001) + column.info + b_varchar(name[:128])
        body = bytearray()
        for row in rows:
            body.append(TOKEN_ROW)
            for value, column in zip(row, types):
                body += column.write(value)
        self.add(bytes(meta) + bytes(body))

    def send(self):
        self.session.send_message(PKT_REPLY, b"".join(self.parts))


class Session(socketserver.BaseRequestHandler):
    """Serves one client connection: pre-login, login, then requests until
    the client leaves. The SQLite connection is closed on the way out, which
    rolls back a transaction that is still open."""

    def setup(self):
        self.version = TDS72
        self.packet_size = 4096
        self.packet_id = 1
        self.trancount = 0
        self.db = None
        self.spid = next(SESSION_IDS)

    def handle(self):
        try:
            self.serve()
        except ClientGone:
            pass
        except (ConnectionError, OSError) as error:
            log("connection ended:", error)
        finally:
            if self.db is not None:
                self.db.close()

    def serve(self):
        kind, payload = self.read_message()
        if kind == PKT_PRELOGIN:
            self.answer_prelogin()
            kind, payload = self.read_message()
        if kind != PKT_LOGIN7:
            log("expected LOGIN7, got packet type", kind)
            return
        if not self.login(payload):
            return
        while True:
            kind, payload = self.read_message()
            reply = Reply(self)
            if kind == PKT_SQL_BATCH:
                self.run_batch(reply, payload)
            elif kind == PKT_RPC:
                self.run_rpc(reply, payload)
            elif kind == PKT_ATTENTION:
                reply.done(TOKEN_DONE, DONE_ATTN)
            else:
                reply.error(ServerError(4002, 16, "Unsupported packet type %d." % kind))
                reply.done(TOKEN_DONE, DONE_ERROR)
            reply.send()

    # Packets.
    def recv_exact(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.request.recv(count - len(data))
            if not chunk:
                raise ClientGone()
            data += chunk
        return bytes(data)

    def read_message(self):
        payload = bytearray()
        while True:
            kind, status, length = struct.unpack(">BBH", self.recv_exact(8)[:4])
            payload += self.recv_exact(length - 8)
            if status & STATUS_EOM:
                log("received packet type 0x%02x, %d bytes" % (kind, len(payload)))
                return kind, bytes(payload)

    def send_message(self, kind, payload):
        room = self.packet_size - 8
        chunks = [payload[i:i + room] for i in range(0, len(payload), room)] or [b""]
        for index, chunk in enumerate(chunks):
            status = STATUS_EOM if index == len(chunks) - 1 else 0
            header = struct.pack(">BBHHBB", kind, status, len(chunk) + 8, self.spid, self.packet_id, 0)
            self.packet_id = (self.packet_id + 1) % 256
            self.request.sendall(header + chunk)

    # Pre-login and login.
    def answer_prelogin(self):
        options = [
            (0x00, bytes([15, 0]) + struct.pack(">HH", 2000, 0)),  # VERSION
            (0x01, bytes([ENCRYPT_NOT_SUP])),  # ENCRYPTION
            (0x02, b"\x00"),  # INSTOPT
            (0x03, b""),  # THREADID
            (0x04, b"\x00"),  # MARS
        ]
        offset = len(options) * 5 + 1
        head, body = bytearray(), bytearray()
        for token, data in options:
            head += struct.pack(">BHH", token, offset + len(body), len(data))
            body += data
        self.send_message(PKT_REPLY, bytes(head) + b"\xff" + bytes(body))

    def login(self, payload):
        reader = Reader(payload)
        _, version, packet_size = reader.unpack("III")
        fields = []
        for index in range(9):
            offset, length = struct.unpack_from("<HH", payload, 36 + 4 * index)
            fields.append(payload[offset:offset + 2 * length])
        user = fields[1].decode("utf-16-le")
        password = bytes(((b ^ 0xA5) << 4 & 0xF0) | ((b ^ 0xA5) >> 4) for b in fields[2]).decode("utf-16-le")
        database = fields[8].decode("utf-16-le")
        self.version = max(TDS71, min(version, 0x74000004))
        self.packet_size = max(512, min(packet_size or 4096, 32767))
        log("login: user %r, database %r, TDS version 0x%08x" % (user, database, version))
        reply = Reply(self)
        config = self.server.config
        if database and database.lower() != config.database.lower():
            reply.error(ServerError(4060, 11, 'Cannot open database "%s" requested by the login. The login failed.' % database))
            reply.error(ServerError(18456, 14, "Login failed for user '%s'." % user))
            reply.done(TOKEN_DONE, DONE_ERROR)
            reply.send()
            return False
        if user != config.user or password != config.password:
            reply.error(ServerError(18456, 14, "Login failed for user '%s'." % user))
            reply.done(TOKEN_DONE, DONE_ERROR)
            reply.send()
            return False
        self.db = sqlite3.connect(config.uri, uri=True, isolation_level=None, check_same_thread=False)
        reply.envchange(1, b_varchar(config.database), b_varchar("master"))
        reply.message(TOKEN_INFO, 5701, 0, "Changed database context to '%s'." % config.database, 2)
        reply.envchange(7, bytes([len(COLLATION)]) + COLLATION, b"\x00")
        reply.envchange(2, b_varchar("us_english"), b_varchar(""))
        reply.message(TOKEN_INFO, 5703, 0, "Changed language setting to us_english.", 1)
        ack = bytes([1]) + struct.pack(">I", self.version) + b_varchar(PROGRAM_NAME) + PROGRAM_VERSION
        reply.add(bytes([TOKEN_LOGINACK]) + struct.pack("<H", len(ack)) + ack)
        size = b_varchar(str(self.packet_size))
        reply.envchange(4, size, size)
        reply.done(TOKEN_DONE, 0)
        reply.send()
        return True

    # Requests.
    def skip_headers(self, reader):
        if self.version >= TDS72:
            total = reader.unpack("I")
            reader.take(total - 4)

    def run_batch(self, reply, payload):
        reader = Reader(payload)
        self.skip_headers(reader)
        sql = payload[reader.pos:].decode("utf-16-le")
        log("batch:", sql)
        self.run_statements(reply, sql, {}, TOKEN_DONE)

    def run_rpc(self, reply, payload):
        reader = Reader(payload)
        self.skip_headers(reader)
        try:
            statement, parameters = self.read_executesql(reader)
        except ServerError as error:
            reply.error(error)
            reply.done(TOKEN_DONEPROC, DONE_ERROR)
            return
        log("rpc sp_executesql:", statement, {k: repr(v)[:80] for k, v in parameters.items()})
        failed = not self.run_statements(reply, statement, parameters, TOKEN_DONEINPROC)
        reply.add(bytes([TOKEN_RETURNSTATUS]) + struct.pack("<i", 1 if failed else 0))
        reply.done(TOKEN_DONEPROC, DONE_ERROR if failed else 0)

    def read_executesql(self, reader):
        """The statement and the named values of an sp_executesql call, after
        checking them as SQL Server does."""
        length = reader.unpack("H")
        if length == 0xFFFF:  # a procedure id instead of a name
            procedure = reader.unpack("H")
            name = "sp_executesql" if procedure == SP_EXECUTESQL_ID else "#%d" % procedure
        else:
            name = reader.take(2 * length).decode("utf-16-le")
        reader.unpack("H")  # option flags
        if name.lower() not in ("sp_executesql", "sys.sp_executesql"):
            raise ServerError(2812, 16, "Could not find stored procedure '%s'." % name)
        arguments = []
        while not reader.at_end():
            arguments.append(read_parameter(reader))
        if not arguments or arguments[0][2] not in (0xE7, 0xEF, 0x63):
            raise ServerError(214, 16, "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'.")
        statement = arguments[0][1]
        values = {}
        if len(arguments) > 1:
            if arguments[1][2] not in (0xE7, 0xEF, 0x63):
                raise ServerError(214, 16, "Procedure expects parameter '@params' of type 'ntext/nchar/nvarchar'.")
            declared = declared_parameters(arguments[1][1] or "")
            given = arguments[2:]
            for index, (pname, value, _) in enumerate(given):
                key = (pname or (declared[index] if index < len(declared) else "")).lstrip("@")
                if key.lower() not in (d.lower() for d in declared):
                    raise ServerError(8145, 16, "@%s is not a parameter for procedure sp_executesql." % key)
                values[key] = value
            for pname in declared:
                if pname.lower() not in (k.lower() for k in values):
                    raise ServerError(8178, 16, "The parameterized query '(%s)' expects the parameter '@%s', which was not supplied."
                                      % (arguments[1][1], pname))
        return statement, values

    # Statements.
    def run_statements(self, reply, sql, parameters, done_token):
        """Runs each statement of sql and answers its results; stops at the
        first error. Returns whether all ran."""
        statements = split_statements(sql)
        for index, statement in enumerate(statements):
            more = DONE_MORE if index < len(statements) - 1 or done_token != TOKEN_DONE else 0
            try:
                count = self.run_statement(reply, statement, parameters)
            except ServerError as error:
                log("error %d: %s" % (error.number, error.message))
                reply.error(error)
                final = DONE_MORE if done_token != TOKEN_DONE else 0
                reply.done(done_token, DONE_ERROR | final)
                return False
            status = more | (DONE_COUNT if count is not None else 0)
            if self.trancount:
                status |= DONE_INXACT
            reply.done(done_token, status, count or 0)
        if not statements:
            reply.done(done_token, DONE_MORE if done_token != TOKEN_DONE else 0)
        return True

    def run_statement(self, reply, statement, parameters):
        """Answers one statement's rows and returns its row count, or None
        when it has none."""
        if BEGIN.fullmatch(statement):
            if self.trancount == 0:
                self.execute("BEGIN")
            self.trancount += 1
            return None
        if COMMIT.fullmatch(statement):
            if self.trancount == 0:
                raise ServerError(3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
            self.trancount -= 1
            if self.trancount == 0:
                self.execute("COMMIT")
            return None
        if ROLLBACK.fullmatch(statement):
            if self.trancount == 0:
                raise ServerError(3903, 16, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")
            self.trancount = 0
            self.execute("ROLLBACK")
            return None
        if TRANCOUNT.fullmatch(statement):
            reply.result_set([""], [[self.trancount]])
            return 1
        if SPID.fullmatch(statement):
            reply.result_set([""], [[self.spid]])
            return 1
        wait = WAITFOR.fullmatch(statement)
        if wait:
            hours, minutes, seconds, fraction = wait.groups()
            time.sleep(int(hours) * 3600 + int(minutes) * 60 + int(seconds) + float(fraction or 0))
            return None
        if SET_OPTION.fullmatch(statement):
            return None
        cursor = self.execute(to_sqlite(statement), parameters)
        self.note_schema(statement)
        if cursor.description is None:
            return cursor.rowcount if cursor.rowcount >= 0 else None
        rows = self.fetch(cursor)
        reply.result_set([d[0] for d in cursor.description], rows, statement)
        return len(rows)

    @staticmethod
    def note_schema(statement):
        """Keeps the declared types of a table just made, forgets a dropped one."""
        created = CREATE_TABLE.match(statement)
        if created:
            CATALOG.add(unquoted(created.group(1)), declared_columns(created.group(2)))
        dropped = DROP_TABLE.match(statement)
        if dropped:
            CATALOG.drop(unquoted(dropped.group(1)))

    def execute(self, sql, parameters=None):
        """Runs sql, waiting while another session holds a lock it needs."""
        deadline = time.monotonic() + LOCK_TIMEOUT_SECONDS
        while True:
            try:
                return self.db.execute(sql, parameters or {})
            except sqlite3.OperationalError as error:
                if "locked" not in str(error):
                    raise sqlite_error(error)
                if time.monotonic() > deadline:
                    raise ServerError(1222, 16, "Lock request time out period exceeded.")
                time.sleep(0.01)
            except sqlite3.Error as error:
                raise sqlite_error(error)

    def fetch(self, cursor):
        try:
            return [list(row) for row in cursor.fetchall()]
        except sqlite3.Error as error:
            raise sqlite_error(error)


def declared_parameters(definition):
    """The names (without "@") in an sp_executesql parameter definition."""
    names = []
    for kind, text in scan(definition):
        if kind == "code":
            names += re.findall(r"@(\w+)", text)
    return names


def read_parameter(reader):
    """(name, value, type token) of one RPC parameter."""
    name = reader.b_varchar()
    reader.unpack("B")  # status flags
    token = reader.unpack("B")
    return name, read_typed_value(reader, token), token


def read_typed_value(reader, token):
    """The value after a TYPE_INFO starting with token, as a Python value."""
    fixed = {0x30: ("B", 1), 0x34: ("h", 2), 0x38: ("i", 4), 0x7F: ("q", 8), 0x32: ("B", 1),
             0x3B: ("f", 4), 0x3E: ("d", 8)}
    if token in fixed:
        return reader.unpack(fixed[token][0])
    if token in (0x26, 0x68, 0x6D):  # INTN, BITN, FLTN
        reader.unpack("B")
        length = reader.unpack("B")
        if length == 0:
            return None
        data = reader.take(length)
        if token == 0x6D:
            return struct.unpack("<f" if length == 4 else "<d", data)[0]
        return int.from_bytes(data, "little", signed=token == 0x26 and length > 1)
    if token in (0xE7, 0xEF, 0xA7, 0xAF, 0xA5, 0xAD):
        limit = reader.unpack("H")
        if token in (0xE7, 0xEF, 0xA7, 0xAF):
            reader.take(5)  # collation
        data = read_plp(reader) if limit == 0xFFFF else read_short(reader)
        return decode_data(token, data)
    if token in (0x63, 0x23, 0x22):  # NTEXT, TEXT, IMAGE
        reader.unpack("I")
        if token != 0x22:
            reader.take(5)
        length = reader.unpack("i")
        data = None if length < 0 else reader.take(length)
        return decode_data(token, data)
    raise ServerError(8016, 16, "tdspeer does not read parameters of type 0x%02X." % token)


def read_short(reader):
    length = reader.unpack("H")
    return None if length == 0xFFFF else reader.take(length)


def read_plp(reader):
    total = reader.unpack("Q")
    if total == 0xFFFFFFFFFFFFFFFF:
        return None
    data = bytearray()
    while True:
        length = reader.unpack("I")
        if length == 0:
            return bytes(data)
        data += reader.take(length)


def decode_data(token, data):
    if data is None:
        return None
    if token in (0xE7, 0xEF, 0x63):
        return data.decode("utf-16-le")
    if token in (0xA7, 0xAF, 0x23):
        return data.decode(VARCHAR_CODEC, "replace")
    return data


# ---------------------------------------------------------------------------
# The server.


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global VERBOSE
    parser = argparse.ArgumentParser(description="A TDS 7.x peer standing in for SQL Server in tests.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--database", default="tesk")
    parser.add_argument("--verbose", action="store_true")
    config = parser.parse_args()
    VERBOSE = config.verbose
    config.uri = "file:tdspeer-%d?mode=memory&cache=shared" % id(config)

    # Signals are taken by sigwait below, never by a handler.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    anchor = sqlite3.connect(config.uri, uri=True)  # keeps the database alive
    server = Server(("127.0.0.1", config.port), Session)
    server.config = config
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    print("port %d" % server.server_address[1], flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    server.shutdown()
    server.server_close()
    anchor.close()


if __name__ == "__main__":
    main()

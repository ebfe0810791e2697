"""Secrets are redacted wherever a recorded value holds them, and ordinary values are left alone.

Two tables drive the tests: realistic secrets in every kind of holder, and ordinary values that look
a little like them. Each goes through all four serialisers (native and Python, full and lightweight).
"""

from __future__ import annotations

import base64
import dataclasses
import logging
import urllib.request

import pytest
from host_support import load_trace, records

import vesk
from vesk import plugins, redaction, serialize
from vesk.serialize import Marker, ObjectFields, loads

SERIALISERS = {
    "native-full": serialize.dump_msgpack,
    "native-light": serialize.dump_msgpack_lightweight_repr,
    "python-full": serialize._dump_msgpack_python,
    "python-light": serialize._dump_msgpack_lightweight_repr_python,
}

SECRET = "s3cr3t-Value-9f8e7d"
BASIC = base64.b64encode(f"ada:{SECRET}".encode()).decode()
PEM = f"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA{SECRET}\nq1w2e3r4\n-----END RSA PRIVATE KEY-----\n"
GITHUB = "ghp_" + "A1b2C3d4E5" * 3 + "f6G7h8"
SLACK = "xoxb-2048-4096-" + "aBcDeFgHiJkLmNoP"
AWS = "AKIA" + "IOSFODNN7EXAMPLE"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"
STRIPE = "sk_live_" + "4eC39HqLyjWDarjtT1zdp7dc"


@dataclasses.dataclass
class Login:
    user: str
    password: str


class Credentials:
    __slots__ = ("user", "private_key")

    def __init__(self, user, private_key):
        self.user = user
        self.private_key = private_key


class Client:
    def __init__(self, token):
        self.base_url = "https://api.example.com"
        self.access_token = token


class Connection:
    def __init__(self, url):
        self.url = url

    def __repr__(self):
        return f"Connection({self.url!r})"


def wsgi_environ(**headers):
    environ = {"REQUEST_METHOD": "GET", "PATH_INFO": "/account", "SERVER_NAME": "localhost"}
    environ.update(headers)
    return environ


def sql_record(sql, params, many=False):
    return {"sql": sql, "params": plugins._redacted_params(sql, params, many)}


def log_record(message, *args):
    record = logging.LogRecord("app", logging.INFO, "/app/views.py", 12, message, args, None)
    context = {"lightweight": False, "call_repr": False}
    frame = type("Frame", (), {"f_locals": {"record": record}})()
    return plugins._log_process(frame, "call", None, context)


# (holder, the recorded value, the secret text that must not appear)
SECRETS = [
    ("dict key", {"password": SECRET}, SECRET),
    ("nested header dict", {"request": {"headers": {"X-Api-Key": SECRET, "Accept": "*/*"}}}, SECRET),
    ("dataclass field", Login("ada", SECRET), SECRET),
    ("slots field", Credentials("ada", SECRET), SECRET),
    ("object attribute", Client(SECRET), SECRET),
    ("local variable pwd", {"user": "ada", "pwd": SECRET}, SECRET),
    ("local variable camelCase", {"clientSecret": SECRET}, SECRET),
    ("argument Authorization", {"self": None, "Authorization": f"Token {SECRET}"}, SECRET),
    ("argument with a plural name", {"credentials": [SECRET]}, SECRET),
    ("URL userinfo", {"dsn": f"postgresql://app:{SECRET}@db.internal:5432/shop"}, SECRET),
    ("URL query", {"url": f"https://api.example.com/v1/items?page=2&access_token={SECRET}"}, SECRET),
    ("URL query password", ["GET /login?user=ada&password=" + SECRET + " HTTP/1.1"], SECRET),
    ("command-line option", ["manage.py", "--db-password=$" + SECRET], SECRET),
    ("Bearer value", {"header": f"Authorization: Bearer {SECRET}"}, SECRET),
    ("Basic value", ("Authorization", f"Basic {BASIC}"), BASIC),
    ("cookie header", {"headers": [("Set-Cookie", f"sessionid={SECRET}; Path=/; HttpOnly")]}, SECRET),
    ("header list", [("Content-Type", "text/plain"), ("X-Api-Key", SECRET)], SECRET),
    ("ASGI headers", {"type": "http", "headers": [(b"host", b"x"), (b"authorization", SECRET.encode())]}, SECRET),
    ("WSGI query string", wsgi_environ(QUERY_STRING=f"next=/&api_key={SECRET}"), SECRET),
    ("WSGI authorization", wsgi_environ(HTTP_AUTHORIZATION=f"Digest {SECRET}"), SECRET),
    ("WSGI cookie", wsgi_environ(HTTP_COOKIE=f"theme=dark; csrftoken={SECRET}"), SECRET),
    ("WSGI API key header", wsgi_environ(HTTP_X_API_KEY=SECRET), SECRET),
    ("SQL named parameters", sql_record("UPDATE users SET password = :password", {"password": SECRET}), SECRET),
    ("SQL pyformat", sql_record("INSERT INTO t (a) VALUES (%(api_key)s)", {"api_key": SECRET}), SECRET),
    ("SQL positional update", sql_record('UPDATE "users" SET "password" = %s WHERE "id" = %s', [SECRET, 7]), SECRET),
    ("SQL positional insert", sql_record("INSERT INTO users (name, passwd) VALUES (?, ?)", ("ada", SECRET)), SECRET),
    ("SQL executemany", sql_record("INSERT INTO keys (owner, secret) VALUES (%s, %s)", [("a", SECRET)], True), SECRET),
    ("log message", log_record("retrying https://ada:%s@mirror.example.com/simple", SECRET), SECRET),
    ("log template with object argument", log_record("token=%s", Client(SECRET)), SECRET),
    ("PEM private key in a text", {"config": PEM}, SECRET),
    ("GitHub token", {"note": f"pushed with {GITHUB} yesterday"}, GITHUB),
    ("Slack token", [f"slack {SLACK}"], SLACK),
    ("AWS access key id", {"env": f"AWS_KEY={AWS}"}, AWS),
    ("AWS access key id alone", {"env": f"using {AWS} now"}, AWS),
    ("JWT", {"jwt_like": f"got {JWT}"}, JWT),
    ("Stripe key", {"stripe": STRIPE}, STRIPE),
    ("dict key holding a URL", {f"https://ada:{SECRET}@host/": 1}, SECRET),
    ("SQL insert bound by names of its own", sql_record("INSERT INTO users (name, password) VALUES (:n, :p)",
                                                       {"n": "ada", "p": SECRET}), SECRET),
    ("SQL named placeholders bound by position", sql_record("INSERT INTO users VALUES (:name, :password)",
                                                            ("ada", SECRET)), SECRET),
    ("Request host userinfo", {"request": urllib.request.Request(f"http://ada:{SECRET}@example.com/a")}, SECRET),
    ("ASGI host header userinfo", {"headers": [(b"host", f"ada:{SECRET}@example.com".encode())]}, SECRET),
    ("query parameter in bytes", b"GET /a?access_token=" + SECRET.encode() + b" HTTP/1.1", SECRET),
    ("raw header triples", [(b"Authorization", b"authorization", b"Bearer " + SECRET.encode())], SECRET),
    ("raw request bytes", b"GET / HTTP/1.1\r\nAuthorization: Basic " + BASIC.encode() + b"\r\n\r\n", BASIC),
    ("sig query parameter", {"url": f"https://cdn.example.com/a.png?expires=1&sig={SECRET}"}, SECRET),
    ("signature query parameter", [f"/download?signature={SECRET}&x=1"], SECRET),
    ("Bearer credential of 8 characters", {"header": "Authorization: Bearer a1b2c3d4"}, "a1b2c3d4"),
    ("parameter after a parameter", {"next": f"next=/login?password={SECRET}"}, SECRET),
    # Past the searched part of a long text, after a private key whose redaction made it short: the rest
    # was never searched, so it is never shown.
    ("text past a redacted private key", {"pem": f"{PEM[:60]}{'A' * 1100}\n-----END RSA PRIVATE KEY-----"
                                                 f"{' ' * 200}password={SECRET}"}, SECRET),
]


@pytest.fixture(autouse=True)
def default_settings():
    serialize.configure()
    yield
    serialize.configure()


@pytest.mark.parametrize("dump", SERIALISERS.values(), ids=SERIALISERS.keys())
@pytest.mark.parametrize("holder, value, secret", SECRETS, ids=[case[0] for case in SECRETS])
def test_secrets_are_redacted_in_every_holder(holder, value, secret, dump):
    data = dump(value)
    assert secret.encode() not in data
    assert b"<redacted>" in data or b"object at 0x" in data  # the lightweight variant hides objects


def test_an_opted_in_repr_is_redacted_too():
    serialize.configure({"repr_types": [f"{__name__}.Connection"]})
    url = f"mysql://root:{SECRET}@localhost/app"
    for dump in SERIALISERS.values():
        assert SECRET.encode() not in dump({"connection": Connection(url)})
    assert loads(serialize.dump_msgpack(Connection(url))) == "Connection('mysql://root:<redacted>@localhost/app')"


ORDINARY = [
    {"author": "Ada Lovelace", "authority": "registry", "tokenizer": "bpe", "secretary": "Bob"},
    {"sessionmaker": "factory", "monkey": 1, "passage": "text", "keyboard": "qwerty", "cookbook": 3},
    {"url": "https://example.com/search?q=python+tokens&page=2", "next": "/home?tab=settings"},
    {"dsn": "postgresql://db.internal:5432/shop", "mail": "mailto:ada@example.com"},
    ["Basic information about the service", "Bearer bonds and tokens", "basic usage"],
    ["a == b", "x=1", "ratio=0.5&limit=10", "SGVsbG8gd29ybGQ=", "Basic SGVsbG8gd29ybGQ="],
    ["ghp_short", "AKIA", "eyJhbGciOi", "sk_test_abc", "xoxb", "-----BEGIN CERTIFICATE-----", "Bearer abcdefgh"],
    {"sql": "UPDATE users SET password = %(password)s, name = ? WHERE id = :id", "n": 3},
    {"query": "password=%s&user=%s", "login": "password=?", "pg": "password=$1 AND token=:token"},
]


@pytest.mark.parametrize("dump", SERIALISERS.values(), ids=SERIALISERS.keys())
@pytest.mark.parametrize("value", ORDINARY)
def test_ordinary_values_are_left_alone(value, dump):
    decoded = loads(dump(value))
    assert decoded == (list(value) if isinstance(value, tuple) else value)


def test_ordinary_fields_and_sql_parameters_are_left_alone():
    decoded = loads(serialize.dump_msgpack({"login": Login("ada", SECRET)}))
    assert decoded["login"] == ObjectFields(f"{__name__}.Login", {"user": "ada", "password": Marker("<redacted>")})
    assert decoded["login"].fields["user"] == "ada"
    assert str(decoded["login"]) == "Login(user='ada', password=<redacted>)"
    record = sql_record("SELECT * FROM users WHERE name = %s AND age > %s", ["ada", 30])
    assert loads(serialize.dump_msgpack(record))["params"] == ["ada", 30]


class Token:
    def __init__(self, kind, text):
        self.kind = kind
        self.text = text


class Session:
    def __init__(self, user):
        self.user = user
        self.token = SECRET


@pytest.mark.parametrize("dump", [serialize.dump_msgpack, serialize._dump_msgpack_python], ids=["native", "python"])
def test_program_data_under_a_secret_name_is_shown_by_its_fields_each_judged_by_its_own_name(dump):
    value = {"tokens": [Token("keyword", "SELECT"), Token("name", "x")], "session": Session("ada"),
             "api_keys": ["k1", "k2"], "secrets": {"a": "b"}, "token_expiry": None}
    decoded = loads(dump(value))
    assert [token.fields for token in decoded["tokens"]] == [{"kind": "keyword", "text": "SELECT"},
                                                             {"kind": "name", "text": "x"}]
    assert decoded["session"].fields == {"user": "ada", "token": Marker("<redacted>")}
    assert decoded["api_keys"] == [Marker("<redacted>")] * 2 and decoded["secrets"] == Marker("<redacted>")
    assert decoded["token_expiry"] is None


def pw(pwd):
    return pwd


class Vault:
    def __init__(self, password):
        self._password = password

    def password(self):
        return self._password


# (case, the record, where its secret is held by name, whether the lightweight variant sees it there:
# it never reads an object's fields)
RECORDS = [
    ("the return value that is the argument redacted", ("s3cr3t" + SECRET, {"pwd": None}), "pwd", True),
    ("the return value that is a redacted field", ("s3cr3t" + SECRET, {"self": None}), "self._password", False),
    ("a local that is the redacted local", (None, {"x": None, "passwd": None}), "passwd", True),
]


@pytest.mark.parametrize("dump", [serialize._dump_values, serialize._dump_values_python], ids=["native", "python"])
@pytest.mark.parametrize(
    "case, record, where, light",
    [(*case[:3], light) for case in RECORDS for light in (False, True)[: 1 + case[3]]],
    ids=[f"{case[0]}-{variant}" for case in RECORDS for variant in ("full", "light")[: 1 + case[3]]],
)
def test_a_text_redacted_by_name_is_redacted_wherever_it_appears_in_its_record(case, record, where, light, dump):
    secret = "s3cr3t" + SECRET  # made at run time: one object, placed in each spot the case names
    arg, local_values = record
    local_values = dict(local_values)
    if where == "self._password":
        local_values["self"] = Vault(secret)
    else:
        local_values[where] = secret
        local_values.setdefault("x", secret)
    dumped = dump((secret if arg is not None else None, local_values), light)
    assert all(secret.encode() not in data for data in dumped)
    equal_but_another = "".join(list(secret))
    assert secret.encode() in dump((equal_but_another, {"pwd": secret}), light)[0]  # the same object only


@pytest.mark.parametrize("lightweight", [False, True], ids=["full", "light"])
def test_a_returned_password_is_redacted_in_the_recorded_trace(tmp_path, lightweight):
    # Only the engine's own serialiser, recognised behind either name, sees the argument and the locals
    # as one record.
    with vesk.profile(db_path=tmp_path / "t.sqlite3", lightweight_repr=lightweight) as recording:
        pw("s3cr3t" + SECRET)
    trace = load_trace(str(tmp_path / "t.sqlite3"), recording.trace_id)
    returns = [r for d in trace.documents for r in records(d) if r.get("co_name") == "pw" and r["event"] == "return"]
    assert [r["arg"] for r in returns] == [Marker("<redacted>")]


TOKEN = "ghp_" + "A1b2C3d4E5" * 4


@pytest.mark.parametrize("dump", [serialize.dump_msgpack, serialize._dump_msgpack_python], ids=["native", "python"])
def test_a_token_crossing_the_cut_is_redacted_whole(dump):
    serialize.configure({"max_string_length": 100})
    for start in (90, 99, 100):
        text = "x" * (start - 1) + " " + TOKEN + " and more"
        assert TOKEN[:4] not in loads(dump(text))
        assert TOKEN[:4].encode() not in dump(text.encode())


@pytest.mark.parametrize("redact", [serialize._redact_text, serialize._redact_text_python], ids=["native", "python"])
def test_a_bearer_credential_is_redacted_from_its_eighth_character(redact):
    # The Python serialiser takes the native rules when the engine is built: the Python rules are
    # called here themselves.
    assert redact("Authorization: Bearer a1b2c3d4") == "Authorization: Bearer <redacted>"
    assert redact("Authorization: Bearer a1b2c3d") == "Authorization: Bearer a1b2c3d"


@pytest.mark.parametrize("dump", [serialize.dump_msgpack, serialize._dump_msgpack_python], ids=["native", "python"])
def test_without_secret_names_only_the_shapes_are_redacted(dump):
    serialize.configure({"secret_names": []})
    value = {"password": "hunter2", "query": "a=1&token=t", "auth": "Bearer a1b2c3d4e5"}
    assert loads(dump(value)) == {"password": "hunter2", "query": "a=1&token=t", "auth": "Bearer <redacted>"}
    assert not serialize.is_secret_name("password") and not redaction.NameRules([]).kind("password")

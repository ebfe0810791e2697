"""The engine's serialiser (vesk._vesk.serializer) writes exactly the bytes of the Python one, for any value,
and its secret rules agree with vesk.redaction case for case."""

from __future__ import annotations

import collections
import dataclasses
import datetime
import decimal
import enum
import gc
import pathlib
import uuid
import subprocess
import sys
import weakref

import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vesk import redaction, serialize
from vesk.config import DEFAULT_SECRET_NAMES

native = serialize._native
PYTHON = (serialize._dump_msgpack_python, serialize._dump_msgpack_lightweight_repr_python)
ENVIRONMENT = {"VESK_TEST_HOME": "/home/ada", "VESK_TEST_LANG": "C.UTF-8", "VESK_TEST_PATH": "/usr/bin"}


@pytest.fixture(autouse=True)
def process_environment(monkeypatch):
    """Entries of the process environment that the WSGI environments below copy."""
    for name, value in ENVIRONMENT.items():
        monkeypatch.setenv(name, value)
    serialize.configure()
    yield
    monkeypatch.undo()
    serialize.configure()


def test_the_native_functions_are_the_public_ones():
    from vesk import _vesk

    assert native is _vesk.serializer, "vesk._vesk was not built"
    assert serialize.dump_msgpack == native.dump_msgpack
    assert serialize.dump_msgpack_lightweight_repr == native.dump_msgpack_lightweight_repr


def assert_same_bytes(value):
    full, light = serialize.dump_msgpack(value), serialize.dump_msgpack_lightweight_repr(value)
    assert full == PYTHON[0](value)
    assert light == PYTHON[1](value)
    return full, light


# --- values ----------------------------------------------------------------------------------------


class Shown:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


class Plain:
    pass


class Failing(Exception):
    pass


Failing.__module__ = "some.\ud800where"  # a type name that needs escaping


class Raising:
    def __init__(self, error: type[BaseException]):
        self.error = error

    def __repr__(self):
        raise self.error("no repr")


class NotAString:
    def __repr__(self):
        return 42


class TextSubclass(str):
    def __repr__(self):
        return "TextSubclass!"


class ReprText(str):
    pass


class StrReturning:
    def __repr__(self):
        return ReprText("a str subclass")


class Number(int):
    def __str__(self):
        raise AssertionError("int subclass __str__ ran")


class Real(float):
    pass


class Mapping(dict):
    def items(self):
        raise AssertionError("items() of a subclass ran")


class Items(list):
    def __iter__(self):
        raise AssertionError("__iter__ of a subclass ran")


class Members(set):
    def __iter__(self):
        raise AssertionError("__iter__ of a subclass ran")


class Frozen(frozenset):
    pass


class Pair(tuple):
    pass


Point = collections.namedtuple("Point", "x y")


class Color(enum.IntEnum):
    RED = 1


class Mood(enum.Enum):
    GOOD = "good"


class Unnamed:
    pass


Unnamed.__module__ = 7  # not a str: the name is the qualified name alone


class QuerySet:
    def __repr__(self):
        raise AssertionError("the query ran")


QuerySet.__module__ = "django.db.models.query"


@dataclasses.dataclass
class Record:
    name: object
    password: object = "hunter2"
    hidden: object = dataclasses.field(default="not shown", repr=False)


@dataclasses.dataclass(slots=True)
class Slotted:
    x: object
    token: object = 0


class Slots:
    __slots__ = ("a", "api_key", "__private")

    def __init__(self, a, set_all):
        self.a = a
        if set_all:
            self.api_key = "k"
            self.__private = a


# Shaped like attrs' own Attribute (attrs is not a test dependency).
Attribute = collections.namedtuple("Attribute", "name repr", module="attr._make")


class Attrs:
    """Shaped like an attrs class: its fields are described by __attrs_attrs__."""

    __attrs_attrs__ = (Attribute("shown", True), Attribute("left_out", False))

    def __init__(self, value):
        self.shown, self.left_out = value, value


class Fields:
    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        raise AssertionError("a repr ran without being opted into")


class Perm(enum.Flag):
    R = 1
    W = 2


class Zone(datetime.tzinfo):
    def utcoffset(self, moment):
        return datetime.timedelta(hours=1)

    def __repr__(self):
        return "Zone()"


class Meta(type):
    def __repr__(cls):
        return "a class with a metaclass"


class WithMeta(metaclass=Meta):
    pass


def generator():
    yield 1


async def coroutine():
    pass


def interpreter_objects():
    """Objects whose types' reprs the interpreter writes in C: functions, generators, frames..."""
    closed = coroutine()
    closed.close()
    return [generator, generator(), closed, generator.__code__, sys._getframe(), (lambda x: lambda: x)(0).__closure__[0],
            (1).__add__, len]


def text_with(alphabet=None, max_size=30):
    # Lone surrogates included: msgpack's packer refuses them and both serialisers must escape them.
    characters = (
        st.characters(codec=None, exclude_categories=()) | st.sampled_from("\ud800\udfffé€😀a")
        if alphabet is None
        else st.sampled_from(alphabet)
    )
    return st.text(characters, max_size=max_size)


long_text = st.builds(lambda piece, count: piece * count, text_with(max_size=3), st.integers(0, 1500))
# Texts holding secrets by their shape, or only a part of one, among ordinary text.
shaped_secrets = st.builds(
    lambda before, secret, after: before + secret + after,
    text_with(max_size=5),
    st.sampled_from(
        [
            "https://user:pass@host/x?token=abc&page=2",
            "password=hunter2; Path=/",
            "Authorization: Bearer abc.def-123",
            "Basic dXNlcjpwYXNz",
            "Basic info",
            "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----",
            "-----BEGIN EC PRIVATE KEY-----\nMIIB",
            "ghp_" + "a1" * 18,
            "xoxb-1234567890-abc",
            "AKIA" + "Z" * 16,
            "eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl",
            "a=b",
            "=",
            "://",
            "x" * 990 + "password=abc",
        ]
    ),
    text_with(max_size=5),
)
# Pieces of trigger texts and their anchors, joined at random: both serialisers must agree on which
# texts the redaction looks at, short (scanned character by character) and long (scanned by anchor).
trigger_soup = st.builds(
    lambda pieces, repeat: "".join(pieces) * repeat,
    st.lists(
        st.sampled_from(
            ["gh", "p_", "o_", "github", "_pat_", "xox", "b-", "eyJ", "AK", "IA", "AS", "s", "k_live_", "Bearer ",
             "BASIC ", "bAsIc ", "dXNlcjpwYXNz", "1234567890", "=", ":", "//", "-----", "BEGIN", "é", "😀", "I"]
        ),
        max_size=12,
    ),
    st.integers(1, 40),
)
authorities = st.builds(lambda user, secret, host: f"{user}:{secret}@{host}", text_with("ab:/", max_size=3),
                        text_with("p@:w", max_size=4), text_with("h.:", max_size=3))

big_ints = st.sampled_from(
    [2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63), -(2**63) - 1, 10**500, -(10**1000), 2**3999, -(2**4000), 7**5000]
)
integers = st.integers() | st.integers(-(2**70), 2**70) | big_ints
floats = st.floats(allow_nan=True, allow_infinity=True)
scalars = (
    st.none()
    | st.booleans()
    | integers
    | floats
    | text_with()
    | long_text
    | st.binary(max_size=20)
    | st.builds(lambda count: b"\x00'\"\xff" * count, st.integers(0, 400))
    | shaped_secrets
    | trigger_soup
    | authorities
    | st.builds(lambda text: text.encode("utf-8", "surrogatepass"), shaped_secrets)
)
hashables = scalars.filter(lambda value: not isinstance(value, float) or value == value)
# A WSGI environment: the request's own entries among copies of the process environment's.
environs = st.builds(
    lambda own, copied: {**{name: ENVIRONMENT[name] for name in copied}, **own},
    st.dictionaries(st.sampled_from(["PATH_INFO", "VESK_TEST_HOME", "wsgi.version", "HTTP_COOKIE"]), scalars | authorities,
                    max_size=3),
    st.lists(st.sampled_from(sorted(ENVIRONMENT)), max_size=3),
)
objects = st.one_of(
    st.builds(Shown, text_with() | long_text),
    # BaseException from a repr is in its own test: it would stop the reporting of a failed example.
    st.builds(Raising, st.sampled_from([ValueError, Failing, RecursionError])),
    st.builds(Plain),
    st.builds(NotAString),
    st.builds(StrReturning),
    st.builds(TextSubclass, text_with() | long_text),
    st.builds(Number, integers),
    st.builds(Real, floats),
    st.builds(bytearray, st.binary(max_size=20)),
    st.builds(Point, scalars, scalars),
    st.builds(Pair, st.lists(scalars, max_size=3)),
    st.builds(Frozen, st.lists(hashables, max_size=5)),
    st.frozensets(hashables, max_size=5),
    st.sets(hashables, max_size=5),
    st.builds(Members, st.lists(hashables, max_size=5)),
    st.builds(Unnamed),
    st.builds(QuerySet),
    st.sampled_from([Color.RED, Mood.GOOD, Perm.R | Perm.W, Perm(0), Plain, WithMeta, sys, ..., ValueError]),
    st.sampled_from(interpreter_objects()),
    st.sampled_from([decimal.Decimal("1.5"), uuid.UUID(int=7), pathlib.PurePosixPath("/a/b"), 3 + 4j, range(3)]),
    st.sampled_from([sys.version_info, sys.flags]),  # struct sequences
    st.builds(
        datetime.datetime,
        st.integers(1, 9999),
        st.integers(1, 12),
        st.integers(1, 28),
        tzinfo=st.sampled_from([None, datetime.timezone.utc, Zone()]),
    ),
    st.builds(Record, scalars),
    st.builds(Slotted, scalars),
    st.builds(Slots, scalars, st.booleans()),
    st.builds(Attrs, scalars),
    st.builds(ValueError, scalars, scalars),
)
secret_keys = st.sampled_from(
    ["password", "API-Key", "session_token", "Cookie", "Authorization", "PIN", "pin_code", "host", "Host", "netloc",
     "environ", "META", "_state", "_cache"]
)
keys = st.one_of(
    text_with(max_size=8),
    text_with("ab\ud800", max_size=6),  # collide once cut or escaped
    st.just("a\\ud800"),
    secret_keys,
    long_text,
    integers,
    floats,
    st.none(),
    st.booleans(),
    st.binary(max_size=8),
    st.tuples(hashables, hashables),
    st.tuples(st.builds(Plain)),
    st.builds(Shown, st.sampled_from(["same", "other", "(1, 2)"])),  # different keys, equal reprs
    st.builds(Plain),
    st.sampled_from([item for item in interpreter_objects() if type(item).__hash__ is not None]),
    st.builds(TextSubclass, text_with(max_size=4)),
    st.builds(Number, integers),
    st.frozensets(hashables, max_size=3),
)


def cyclic(container):
    if isinstance(container, dict):
        container["self"] = container
    elif isinstance(container, list):
        container.append(container)
    return container


def cyclic_object(value):
    value.me = value
    return value


def nested(depth, leaf, as_dict):
    value = leaf
    for _ in range(depth):
        value = {"level": value} if as_dict else [value]
    return value


values = st.recursive(
    scalars | objects,
    lambda children: st.one_of(
        st.lists(children, max_size=6),
        st.tuples(children, children),
        st.tuples(secret_keys | st.sampled_from([b"Cookie", b"host"]) | st.binary(max_size=3), children),  # a pair
        environs.map(lambda environ: {"environ": environ, "request": Fields(META=environ)}),
        st.builds(lambda shared, names: {name: shared for name in names}, scalars, st.lists(secret_keys | keys)),
        st.dictionaries(keys, children, max_size=6),
        st.builds(Mapping, st.dictionaries(keys, children, max_size=4)),
        st.builds(collections.OrderedDict, st.dictionaries(keys, children, max_size=4)),
        st.builds(Items, st.lists(children, max_size=4)),
        st.builds(cyclic, st.lists(children, max_size=3) | st.dictionaries(keys, children, max_size=3)),
        st.builds(
            lambda fields: Fields(**fields), st.dictionaries(st.sampled_from(["a", "secret", "b", "_c", "host"]), children)
        ),
        st.builds(lambda item: cyclic_object(Fields(item=item)), children),
        st.builds(Record, children, children),
        st.builds(lambda item: KeyError(item), children),
        st.builds(lambda item, count: [item] * count, children, st.integers(0, 150)),
        st.builds(lambda item, count: {f"key{i}": item for i in range(count)}, children, st.integers(0, 150)),
    ),
    max_leaves=40,
) | st.builds(nested, st.integers(0, 14), scalars | objects, st.booleans())

limits = st.fixed_dictionaries(
    {
        "max_string_length": st.integers(0, 40),
        "max_items": st.integers(0, 12),
        "max_depth": st.integers(0, 12),
        "max_total_items": st.integers(0, 80),
        "max_object_depth": st.integers(0, 3),
        "max_nested_fields": st.integers(0, 4),
        "secret_names": st.sampled_from([list(DEFAULT_SECRET_NAMES), ["pin"], [], ["a"]]),
        "call_repr": st.booleans(),
        "repr_types": st.sampled_from([[], [f"{__name__}.Shown", f"{__name__}.Raising"]]),
    }
)

SETTINGS = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(values)
def test_same_bytes_as_python_with_default_limits(value):
    assert_same_bytes(value)


@SETTINGS
@given(values, limits)
def test_same_bytes_as_python_with_other_limits(value, configured):
    serialize.configure(configured)
    assert_same_bytes(value)


def test_keys_that_become_equal_keep_the_first_place_and_the_last_value():
    serialize.configure({"max_string_length": 12, "call_repr": True})
    x = "x" * 12
    cut = {x + "1": 1, x + "2": 2, "y": 3, x + "3": 4}
    assert list(serialize.loads(assert_same_bytes(cut)[0]).items()) == [(x + "…[+1 chars]", 4), ("y", 3)]
    escaped = {"a\ud800": 1, "a\\ud800": 2, "b": "\udfff"}
    assert list(serialize.loads(assert_same_bytes(escaped)[0]).items()) == [("a\\ud800", 2), ("b", "\\udfff")]
    same_repr = {Shown("k"): 1, Shown("k"): 2, "k": 3}
    assert serialize.loads(assert_same_bytes(same_repr)[0]) == {serialize.ObjectRepr("k"): 2, "k": 3}
    redacted = {"password_" + "x" * 19: 1, "password_xxx" + "y" * 16: 2, "z": 0}
    assert serialize.loads(assert_same_bytes(redacted)[0]) == {"password_xxx…[+16 chars]": "<redacted>", "z": 0}
    assert_same_bytes([{Shown("k"): i, Shown("k"): -i} for i in range(3)])


def test_values_that_defer_to_python_still_give_the_same_bytes():
    # Made where globals have no __name__, the type has no __module__: the Python walk gives up on it
    # (its module cannot be read), and so does the native one.
    NoModule = eval("type('NoModule', (), {'__repr__': lambda self: 'NoModule()'})", {})
    with pytest.raises(AttributeError):
        NoModule.__module__
    original = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)  # int-to-text of an int under 4000 bits now raises
    try:
        for value in [NoModule(), {"n": NoModule()}, 10**700, [10**700], {Unnamed(): Unnamed()}]:
            assert_same_bytes(value)
    finally:
        sys.set_int_max_str_digits(original)


def test_an_opted_in_repr_raising_a_base_exception_is_survived_unless_it_belongs_to_the_program():
    serialize.configure({"call_repr": True})
    decoded = serialize.loads(assert_same_bytes({"g": Raising(GeneratorExit), "v": Raising(ValueError)})[0])
    assert "repr raised GeneratorExit" in decoded["g"] and "repr raised ValueError" in decoded["v"]
    for error in (KeyboardInterrupt, SystemExit):
        for dump in (serialize.dump_msgpack, PYTHON[0]):
            with pytest.raises(error):
                dump({"inner": [Raising(error)]})
        assert serialize.loads(serialize.dump_msgpack_lightweight_repr(Raising(error))).startswith("<")


def test_limits_the_native_walk_does_not_take_are_left_to_python():
    deep = nested(300, "leaf", as_dict=False)
    for configured in [{"max_depth": 1000}, {"max_items": -1}, {"max_string_length": 10**30}]:
        serialize.configure(configured)
        assert_same_bytes(deep)
        assert_same_bytes({"text": "x" * 50, "items": list(range(20))})
    serialize.configure({"max_depth": 100})
    rest = {"secret_names": [], "secret_rules": redaction.RULES, "process_environment": {}}
    assert native.configure(max_string_length=1, max_items=1, max_depth=100, max_total_items=1, max_object_depth=1, max_nested_fields=1, **rest)
    assert not native.configure(
        max_string_length=1, max_items=1, max_depth=101, max_total_items=1, max_object_depth=1, max_nested_fields=1, **rest
    )
    serialize.configure({"max_depth": 100})
    assert_same_bytes(deep)


def test_secret_names_and_the_rules_table_reach_both_serialisers_through_configure(monkeypatch):
    value = {"PIN": 1234, "password": "visible now"}
    serialize.configure({"secret_names": ["pin"]})
    assert serialize.loads(assert_same_bytes(value)[0]) == {"PIN": "<redacted>", "password": "visible now"}
    serialize.configure()
    assert serialize.loads(assert_same_bytes(value)[0]) == {"PIN": 1234, "password": "<redacted>"}
    token = "npm_" + "a1B2c3D4e5" * 4
    shaped = {"note": f"published with {token}", "hostname": "ada:pw@h"}
    monkeypatch.setitem(redaction.RULES, "tokens", (*redaction.RULES["tokens"], (("npm_",), "_", "abcdeBCD0123456789", 36, 0)))
    monkeypatch.setitem(redaction.RULES, "authority_words", ("hostname",))
    serialize.configure()
    assert serialize.loads(assert_same_bytes(shaped)[0]) == {"note": "published with <redacted>",
                                                            "hostname": "ada:<redacted>@h"}
    monkeypatch.undo()
    serialize.configure()
    assert serialize.loads(assert_same_bytes(shaped)[0]) == shaped


def test_setup_is_refused_twice_and_configure_checks_its_arguments():
    with pytest.raises(RuntimeError):
        native.setup(dump_values=len, type_name=len, plan=len, object_parts=len, key_text=len)
    rest = {"max_items": 1, "max_depth": 1, "max_total_items": 1, "max_object_depth": 1, "max_nested_fields": 1,
            "process_environment": {}}
    with pytest.raises(TypeError):
        native.configure(max_string_length="1", secret_names=[], secret_rules=redaction.RULES, **rest)
    with pytest.raises(TypeError):
        native.configure(max_string_length=1, secret_names=[b"password"], secret_rules=redaction.RULES, **rest)
    unanchored = dict(redaction.RULES, tokens=((("npm_",), "-", "abc", 1, 0),))
    for table, error in [({}, KeyError), (unanchored, ValueError), (dict(redaction.RULES, bearer_least=-1), ValueError)]:
        with pytest.raises(error):
            native.configure(max_string_length=1, secret_names=[], secret_rules=table, **rest)
    assert serialize.dump_msgpack("still works") == PYTHON[0]("still works")


def test_a_repr_that_calls_the_serialiser_and_reconfigures_it_is_survived():
    class Reentrant:
        def __repr__(self):
            inner = serialize.dump_msgpack({"inner": [1, 2, 3], "obj": Plain()})
            serialize.configure({"max_string_length": 3})
            return f"Reentrant({len(inner)})"

    serialize.configure({"call_repr": True})
    value = {"before": "abcdef", "r": Reentrant(), "after": "abcdef"}
    decoded = serialize.loads(serialize.dump_msgpack(value))
    # The walk keeps the limits it started with.
    assert decoded["before"] == decoded["after"] == "abcdef"
    assert decoded["r"].startswith("Reentrant(")


# --- the secret rules: one set, natively and in vesk.redaction ------------------------------------------

names = st.lists(
    st.sampled_from(["api", "Key", "_", "-", "HTTP", "X", "token", "izer", "host", "Host", "s", "environ", "META",
                     "é", "İ", "ß", "Σ", "2", "password", "PASS", "word", "ID", "Id", "sig", ".", "pwd"]),
    max_size=6,
).map("".join)


@SETTINGS
@given(names, st.sampled_from([list(DEFAULT_SECRET_NAMES), ["pin", "ApiKey", "naïve"], []]))
def test_names_are_judged_as_the_python_rules_judge_them(name, secret_names):
    serialize.configure({"secret_names": secret_names})
    assert native.name_kind(name) == redaction.NameRules(secret_names).kind(name)


@SETTINGS
@given(shaped_secrets | trigger_soup | text_with() | authorities)
def test_secrets_are_found_by_their_shape_as_the_python_rules_find_them(text):
    for redact, python in [(native.redact_text, serialize._redact_text_python),
                           (native.redact_authority, redaction.redact_authority)]:
        shown, expected = redact(text), python(text)
        assert shown == expected and (shown is text) == (expected is text)
    data = text.encode("utf-8", "surrogatepass")
    assert native.redact_bytes(data) == serialize._redact_bytes_python(data)


@SETTINGS
@given(values, values, text_with(max_size=8), st.lists(secret_keys | st.sampled_from(["x", "y"]), max_size=4),
       st.booleans())
def test_records_give_the_same_bytes_as_python(arg, other, text, names, light):
    shared = text + "!"  # made here: an object of its own, shared by the record's values
    record = ([arg, shared], {**{name: shared for name in names}, "other": other})
    assert native.dump_values(record, light) == serialize._dump_values_python(record, light)


# --- references ------------------------------------------------------------------------------------


def test_no_reference_is_leaked_or_dropped():
    leaf, text, big, key = Plain(), "x" * 2000, 10**30, ("k", 1)
    shown, raising = Shown("s"), Raising(ValueError)
    items = [leaf, text, big, shown, raising, {1, 2}, Number(5), b"y" * 2000]
    value = {"leaf": leaf, "text": text, key: items, "password": leaf, shown: big, "cycle": None}
    value["cycle"] = value
    tracked = [leaf, text, big, key, shown, raising, items, value]
    for dump in (serialize.dump_msgpack, serialize.dump_msgpack_lightweight_repr):
        dump(value)  # caches warmed (secret names, reprs' own caches)
        gc.collect()
        before = [sys.getrefcount(obj) for obj in tracked]
        objects_before = len(gc.get_objects())
        for _ in range(500):
            result = dump(value)
        assert sys.getrefcount(result) == 2  # the name and getrefcount's argument
        gc.collect()
        assert [sys.getrefcount(obj) for obj in tracked] == before
        assert len(gc.get_objects()) <= objects_before + 5


def test_a_class_renamed_between_records_is_shown_by_its_new_name():
    class Renamed:
        def __init__(self):
            self.x = 1

    value = Renamed()
    serialize.dump_msgpack(value)  # its name remembered
    for attribute, new in (("__qualname__", "Other"), ("__module__", "elsewhere")):
        setattr(Renamed, attribute, new)
        written = native.dump_msgpack(value)
        assert written == serialize._dump_msgpack_python(value)
        assert new.encode() in written


def test_a_function_written_is_not_kept_alive_by_the_serialiser():
    # A module a program drops must go (a template loader's weakly held modules, through its
    # functions' globals): what the walk remembers of a function must not hold it.
    def made():
        pass

    held = weakref.ref(made)
    serialize.dump_msgpack({"value": made})
    del made
    gc.collect()
    assert held() is None


def test_none_and_fallback_results_are_balanced():
    nil = serialize.dump_msgpack(None)
    before = sys.getrefcount(nil)
    for _ in range(1000):
        serialize.dump_msgpack(None)
        serialize.dump_msgpack_lightweight_repr(None)
    after = sys.getrefcount(nil)
    assert after == before
    serialize.configure({"max_depth": 1000})  # every value now goes through the Python serialiser
    leaf = Plain()
    value = [leaf, "x"]
    before = sys.getrefcount(leaf)
    for _ in range(200):
        serialize.dump_msgpack(value)
    after = sys.getrefcount(leaf)
    assert after == before


class Point:
    pass


def _point(*steps):
    """A Point whose attributes are set (name, value) and deleted (name, None) in that order."""
    point = Point()
    for name, value in steps:
        if value is None:
            delattr(point, name)
        else:
            setattr(point, name, value)
    return point


POINT_SHAPES = [
    (("x", 1), ("y", [2, 3]), ("label", "p")),
    (("y", 2), ("x", 1)),
    (("x", 1), ("password", "hunter2"), ("x", None), ("x", 3)),
    tuple((f"field_{i}", i) for i in range(40)),  # past what the interpreter keeps in the object
    (),
]


@pytest.mark.parametrize("steps", POINT_SHAPES, ids=range(len(POINT_SHAPES)))
def test_objects_are_read_without_making_their_dict(steps):
    """The dict an instance's attributes get when asked for slows every later attribute access of it
    (3.11, 3.12): a snapshot must not make it, and must show what that dict would."""
    kept, asked = _point(*steps), _point(*steps)
    kept.itself = asked.itself = kept  # a cycle through the object
    had_dict = any(isinstance(referent, dict) for referent in gc.get_referents(kept))
    dumped = serialize.dump_msgpack(kept)
    assert any(isinstance(referent, dict) for referent in gc.get_referents(kept)) == had_dict
    asked.__dict__
    asked.itself = asked
    assert dumped == serialize.dump_msgpack(asked)


packable = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**63), 2**64 - 1) | st.floats(allow_nan=False) | st.text(max_size=40)
    | st.binary(max_size=300) | st.builds(msgpack.ExtType, st.integers(0, 127), st.binary(max_size=20)),
    lambda children: st.lists(children, max_size=20) | st.dictionaries(st.text(max_size=5), children, max_size=20),
    max_leaves=60,
)


@settings(SETTINGS, max_examples=100)
@given(
    st.lists(packable, max_size=40) | st.dictionaries(st.text(max_size=5), packable, max_size=40),
    st.sampled_from([b"", b"\x81", b"\x81\xa1a", b"\xc0"]),
    st.integers(1, 8),
)
def test_outline_finds_the_items_the_python_reference_finds(container, prefix, cut):
    document = msgpack.packb(container)
    skipped, spans, end = serialize.outline(document, 0, prefix)
    assert (skipped, spans, end) == serialize._outline_python(document, 0, prefix)
    items = [part for pair in container.items() for part in pair] if isinstance(container, dict) else container
    kept = [item for item in items if not (prefix and msgpack.packb(item).startswith(prefix))]
    assert [msgpack.unpackb(document[start:stop]) for start, stop in spans] == kept
    assert skipped == len(items) - len(kept) and end == len(document)
    for outline in (serialize.outline, serialize._outline_python):
        with pytest.raises(ValueError):
            outline(document[:-cut], 0)
        with pytest.raises(ValueError):
            outline(document + b"\xc1", len(document))


def test_without_the_extension_the_python_serialiser_is_used():
    script = (
        "import sys; sys.modules['vesk._vesk'] = None\n"
        "from vesk import serialize\n"
        "assert serialize._native is None\n"
        "assert serialize.dump_msgpack is serialize._dump_msgpack_python\n"
        "assert serialize.loads(serialize.dump_msgpack({'password': 1})) == {'password': '<redacted>'}\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True, env=None)

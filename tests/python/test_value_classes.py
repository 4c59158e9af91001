"""IDDict, Pointed and the id rule for Python keys."""
import gc
import weakref
from decimal import Decimal
from fractions import Fraction

import numpy
import pytest

from PyCorvane import IDDict, Pointed
from frame_kit import ID_ABC, fnv1a32


def test_reference_fnv_matches_known_ids():
    # The ids the system documents; guards the test's own reference implementation.
    assert fnv1a32("abc") == ID_ABC == 0x1A47E90B
    assert fnv1a32("a") == 0xE40C292C
    assert fnv1a32("") == 0x811C9DC5
    assert fnv1a32("\u00e9") == 0x3CFA68C1


@pytest.mark.parametrize("key, id_", [
    ("abc", 440920331),
    (440920331, 440920331),
    (True, 1),
    (numpy.True_, 1),
    (numpy.int64(7), 7),
    (numpy.uint32(4294967295), 4294967295),
    (0, 0),
    (4294967295, 4294967295),
    ("5", fnv1a32("5")),
    ("a\0b", 0xE40C292C),  # hashing stops at the first NUL
    ("\u00e9", 0x3CFA68C1),  # bytes taken as signed; standard FNV-1a would give 0x1E9DE8C1
    ("", 0x811C9DC5),
])
def test_key_to_id(key, id_):
    stored = {}
    i = IDDict(stored)
    i[key] = "v"
    assert stored == {id_: "v"}
    assert key in i
    assert i[key] == "v"


class StrKey(str):
    pass


class IntLike:
    def __index__(self):
        return 7

    def __int__(self):
        return 7


def test_subclasses_and_int_likes_convert_like_their_base():
    stored = {}
    i = IDDict(stored)
    i[StrKey("abc")] = 1
    i[IntLike()] = 2
    assert stored == {ID_ABC: 1, 7: 2}


# (key, its type as the refusal names it): numbers without __index__ too, which int() would truncate
@pytest.mark.parametrize("key, type_name", [
    (None, "NoneType"), ([1], "list"), (b"abc", "bytes"), (object(), "object"), (float("nan"), "float"),
    (float("inf"), "float"), (3.9, "float"), (-0.5, "float"), (2.0, "float"), (numpy.float32(2.9), "numpy.float32"),
    (numpy.float64(7.5), "numpy.float64"), (numpy.array(2.0), "numpy.ndarray"), (Decimal("3"), "decimal.Decimal"),
    (Fraction(7, 2), "Fraction"),
])
def test_keys_without_id_are_refused(key, type_name):
    stored = {}
    i = IDDict(stored)
    text = "couldn't convert %r to ID: a key is a name (str) or an int id in 0 .. 4294967295, not %s" % (key, type_name)
    for use in (i.__getitem__, i.__contains__, lambda key: i.__setitem__(key, 1)):
        with pytest.raises(RuntimeError) as error:
            use(key)
        assert str(error.value) == text
    assert stored == {}


@pytest.mark.parametrize("key", [-1, 2 ** 32, 2 ** 64, -(2 ** 63), 1e20])
def test_ids_outside_32_bits_are_refused(key):
    stored = {}
    i = IDDict(stored)
    with pytest.raises(RuntimeError, match="couldn't convert .* to ID"):
        i[key] = 1
    assert stored == {}
    with pytest.raises(RuntimeError):
        key in i


def test_lone_surrogate_key_raises_encode_error():
    with pytest.raises(UnicodeEncodeError):
        IDDict({})["\ud800"]


def test_iddict_wraps_its_dict_by_reference():
    d = {}
    i = IDDict(d)
    assert not i and not IDDict({}) and IDDict({5: 1})
    i["abc"] = 1
    assert d == {440920331: 1}
    assert "abc" in i and 440920331 in i and 7 not in i
    assert repr(i) == "IDDict{440920331: 1}"
    d[9] = 2
    assert i[9] == 2
    assert list(i) == [440920331, 9]
    del i["abc"]
    assert d == {9: 2}


def test_iddict_errors_carry_the_key_as_given():
    # The name the caller used, not its hash (440920331), as a dict reports a missing key.
    i = IDDict({})
    with pytest.raises(KeyError) as error:
        i["abc"]
    assert error.value.args == ("abc",)
    with pytest.raises(KeyError) as error:
        i[440920331]
    assert error.value.args == (440920331,)
    with pytest.raises(KeyError):
        del i[3]


def test_stored_keys_are_never_converted():
    i = IDDict({"abc": 1})
    with pytest.raises(KeyError):
        i["abc"]
    assert list(i) == ["abc"]


def test_iddict_offers_no_mapping_extras():
    i = IDDict({1: 2})
    with pytest.raises(TypeError):
        len(i)
    for name in ("keys", "items", "values", "get"):
        assert not hasattr(i, name)


class Loud(dict):
    def __missing__(self, key):
        return "missing %d" % key


def test_iddict_passes_through_to_a_dict_subclass():
    i = IDDict(Loud())
    assert i["abc"] == "missing 440920331"


def test_pointed_items_go_to_the_pointee_attributes_to_the_dict():
    d = {"name": 3, "values": [1, 2]}
    p = Pointed("values", d)
    assert p.name == 3
    assert p[1] == 2
    assert 2 in p and 5 not in p
    with pytest.raises(AttributeError, match="attribute not found"):
        p.unit
    assert getattr(p, "unit", "default") == "default" and not hasattr(p, "unit")
    p.unit = 4
    assert d["unit"] == 4
    p[0] = 9
    del p[1]
    assert d["values"] == [9]
    assert repr(p) == "Pointed['values']{'name': 3, 'values': [9], 'unit': 4}"


def test_pointed_failures():
    with pytest.raises(KeyError) as error:
        Pointed("x", {})[0]
    assert error.value.args == ("x",)
    with pytest.raises(AttributeError):
        Pointed("x", {"x": 5})[0]  # an int has no __getitem__
    with pytest.raises(AttributeError):
        del Pointed("x", {"y": 1}).y  # no attribute deletion
    with pytest.raises(TypeError):
        len(Pointed("x", {"x": [1]}))


def test_pointed_has_only_the_fallback_iteration():
    # Python iterates by item reads 0, 1, 2...: an IDDict pointee without id 0 fails at once.
    with pytest.raises(KeyError):
        list(Pointed("x", {"x": IDDict({5: "a"})}))
    assert list(Pointed("x", {"x": ["a", "b"]})) == ["a", "b"]


def test_pointed_pointing_at_itself_stops_with_recursion_error():
    d = {}
    p = Pointed("me", d)
    d["me"] = p
    with pytest.raises(RecursionError):
        p[0]
    with pytest.raises(RecursionError):
        memoryview(p)


class Sentinel:
    pass


def test_cycles_through_value_classes_are_collected():
    sentinel = Sentinel()
    d = {"s": sentinel}
    p = Pointed("s", d)
    i = IDDict({})
    d["i"] = i
    i[1] = p  # p -> d -> i -> i's dict -> p
    ref = weakref.ref(sentinel)
    del sentinel, d, p, i
    gc.collect()
    assert ref() is None

import pytest

import quillane.util
from quillane.util.subclasses import get_all_subclasses


@pytest.fixture
def diamond():
    class A:
        pass

    class B(A):
        pass

    class C(A):
        pass

    class D(B, C):
        pass

    class E(B):
        pass

    return A, B, C, D, E


def test_walks_every_level_once(diamond):
    A, B, C, D, E = diamond
    assert get_all_subclasses(A) == {B, C, D, E}
    assert get_all_subclasses(B) == {D, E}
    assert get_all_subclasses(D) == set()


def test_fresh_set_every_call(diamond):
    A, B, *_ = diamond
    first = get_all_subclasses(A)
    first.add(int)
    assert int not in get_all_subclasses(A)

    class Late(B):
        pass

    assert Late in get_all_subclasses(A)
    assert get_all_subclasses(cls=A) == get_all_subclasses(A)


def test_package_exposes_the_same_function():
    assert quillane.util.get_all_subclasses is get_all_subclasses
    assert get_all_subclasses.__doc__ == "Recursively get all subclasses"
    assert quillane.util.subclasses.__file__.endswith(".so")


def test_bad_calls():
    with pytest.raises(AttributeError):
        get_all_subclasses(object())
    with pytest.raises(TypeError):
        get_all_subclasses()
    with pytest.raises(TypeError):
        get_all_subclasses(int, int)

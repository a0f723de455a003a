"""vek.embed.sulkin: the image result pickles by its module and class, and its display
opens one figure per image, axes off, and shows the value."""
import io
import pickle

import pytest

pytest.importorskip("vek.embed.sulkin")

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from vek.embed.sulkin import _DataImage  # noqa: E402


def png(color):
    fig = plt.figure(figsize=(1, 1))
    fig.patch.set_facecolor(color)
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    plt.close(fig)
    return buf.getvalue()


@pytest.fixture(autouse=True)
def no_figures():
    plt.close("all")
    yield
    plt.close("all")


def test_fields_and_pickle_round_trip():
    img = _DataImage({"a": [1, 2]}, [png("red")], ["t1"])
    assert (img.dat, img.title) == ({"a": [1, 2]}, ["t1"])
    data = pickle.dumps(img)
    assert b"vek.embed.sulkin" in data and b"_DataImage" in data
    back = pickle.loads(data)
    assert type(back) is _DataImage
    assert vars(back) == vars(img)
    with pytest.raises(TypeError):
        _DataImage(1, [])


@pytest.mark.parametrize("dat, text", [
    (None, "None"),
    ([1, "a"], "[1, 'a']"),
    (int, "\"<class 'int'>\""),   # a class shows as its quoted printable text
])
def test_display_text_is_the_values(dat, text, monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda **kw: shown.append(kw))
    assert repr(_DataImage(dat, [], [])) == text
    assert shown == [{"block": False}]
    assert plt.get_fignums() == []


def test_display_opens_one_figure_per_image_each_time(monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda **kw: shown.append(kw))
    img = _DataImage(7, [png("red"), png("blue"), png("green")], ["a", "b", "c"])
    assert repr(img) == "7"
    assert len(plt.get_fignums()) == 3
    for num in plt.get_fignums():
        fig = plt.figure(num)
        (ax,) = fig.axes
        assert not ax.axison
        assert ax.get_title() == ""
        assert len(ax.images) == 1
    repr(img)
    assert len(plt.get_fignums()) == 6
    assert shown == [{"block": False}] * 2


def test_an_unreadable_image_stops_after_the_earlier_figures(monkeypatch):
    monkeypatch.setattr(plt, "show", lambda **kw: None)
    with pytest.raises(Exception):
        repr(_DataImage(1, [png("red"), b"not a png"], ["a", "b"]))
    assert len(plt.get_fignums()) == 1

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import pytest  # noqa: E402

import quillane.util.plotting  # noqa: E402
from quillane.util.plotting import axes_grid  # noqa: E402


def shares_x(a, b):
    return a.get_shared_x_axes().joined(a, b)


def shares_y(a, b):
    return a.get_shared_y_axes().joined(a, b)


@pytest.fixture
def ax():
    fig, ax = plt.subplots()
    yield ax
    plt.close(fig)


class TestAxesGrid:
    def test_one_cell_fills_the_region(self, ax):
        (cell,) = axes_grid(ax, ["col"], ["row"])
        assert (cell.get_title(), cell.get_ylabel()) == ("col", "row")
        assert cell.get_position().bounds == pytest.approx(ax.get_position().bounds)
        assert cell.figure is ax.figure and not ax.axison

    @pytest.mark.parametrize("sharey", [True, False])
    def test_one_row(self, ax, sharey):
        first, second = axes_grid(ax, ["a", "b"], ["row"], sharey=sharey)
        assert [first.get_title(), second.get_title()] == ["a", "b"]
        assert (first.get_ylabel(), second.get_ylabel()) == ("row", "")
        assert shares_y(first, second) is sharey and not shares_x(first, second)

    def test_one_column(self, ax):
        cells = axes_grid(ax, ["col"], ["r1", "r2", "r3"])
        assert [c.get_ylabel() for c in cells] == ["r1", "r2", "r3"]
        assert shares_x(cells[0], cells[1]) and shares_x(cells[0], cells[2])
        assert not shares_y(cells[0], cells[1])
        # the column title stands on a switched-off axes above the column
        titled = [a for a in ax.figure.axes if a.get_title() == "col"]
        assert len(titled) == 1 and not titled[0].axison and titled[0] not in cells

    @pytest.mark.parametrize("sharey", [True, False])
    def test_rows_and_columns(self, ax, sharey):
        (ul, ur), (ll, lr) = axes_grid(ax, ["a", "b"], ["r1", "r2"], sharey=sharey, wspace=0.1)
        assert shares_x(ur, lr) and shares_x(ul, ll) and not shares_x(ul, ur)
        assert shares_y(ll, lr) is sharey and shares_y(ul, ur) is sharey
        assert not shares_y(ul, ll)
        assert [a.get_ylabel() for a in (ul, ur, ll, lr)] == ["r1", "", "r2", ""]
        assert lr.get_subplotspec().get_gridspec().get_subplot_params().wspace == 0.1
        assert len(ax.figure.axes) == 1 + 2 + 4

    @pytest.mark.parametrize("arg", ["col_titles", "row_titles"])
    def test_titles_must_be_lists(self, ax, arg, incorrect_type):
        kwargs = {"col_titles": ["a"], "row_titles": ["r"], arg: ("x",)}
        with pytest.raises(TypeError, match=incorrect_type(arg, "list", "tuple")):
            axes_grid(ax, **kwargs)
        assert ax.axison and ax.figure.axes == [ax]

    @pytest.mark.parametrize(("cols", "rows"), [([], ["r"]), (["a"], [])])
    def test_empty_titles_assert_before_touching_the_axes(self, ax, cols, rows):
        with pytest.raises(AssertionError, match="^$"):
            axes_grid(ax, cols, rows)
        assert ax.axison

    def test_axes_without_a_subplot_spec(self):
        fig = plt.figure()
        free = fig.add_axes([0.1, 0.1, 0.8, 0.8])
        with pytest.raises(AttributeError):
            axes_grid(free, ["a"], ["r"])
        assert not free.axison
        plt.close(fig)

    def test_reexported_by_the_util_package(self):
        import quillane.util

        assert quillane.util.axes_grid is quillane.util.plotting.axes_grid

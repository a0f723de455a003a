"""Association models built in the stand-in server on transactional tables: item sets and
rules against counts of the transactions, consequent values, partitions and the summary."""
import itertools
import math

import pandas as pd
import pytest

from _unsup import m, session  # noqa: F401 (fixture)
from vek.algo.ar import ar
from vek.algo.model import brelModel


BASKETS = {1: {"bread", "milk"},
           2: {"bread", "diapers", "beer", "eggs"},
           3: {"milk", "diapers", "beer", "cola"},
           4: {"bread", "milk", "diapers", "beer"},
           5: {"bread", "milk", "diapers", "cola"}}
SETTINGS = {"odms_item_id_column_name": "ITEM", "asso_min_support": 0.4,
            "asso_min_confidence": 0.5}


def transactions():
    return pd.DataFrame([(t, i) for t, items in BASKETS.items() for i in sorted(items)],
                        columns=["ID", "ITEM"])


def count(items, baskets=BASKETS):
    return sum(1 for b in baskets.values() if set(items) <= b)


@pytest.fixture(params=["own", "shared"])
def fitted(request):
    """A model of the baskets above, or of the shared basket table; the baskets by id."""
    if request.param == "own":
        request.getfixturevalue("session")
        frame, baskets = m.push(transactions()), BASKETS
    else:
        data = request.getfixturevalue("baskets")
        frame = data.frame
        baskets = {t: set(rows["ITEM"]) for t, rows in data.data.groupby("ID")}
    model = ar(**SETTINGS)
    assert model.fit(frame, "BASKET_RULES", "ID") is model
    model.baskets = baskets
    return model


def test_construction():
    model = ar(None, None, asso_max_rule_length=3)
    assert type(model).__bases__ == (brelModel,)
    assert model._algorithm_name == "Association Rules" and model.mining_function == "ASSOCIATION"
    assert model._attrs() == ["rules", "itemsets"]
    assert model.rules is None and model.itemsets is None
    for op in ("predict", "predict_proba", "transform", "feature_compare", "score"):
        assert not hasattr(model, op)
    with pytest.raises(TypeError):
        model.fit(None, None, None, {})  # no text settings


def test_itemsets_agree_with_counts(fitted):
    assert fitted.settings["algo_name2"] == "dbms_data_mining.algo_apriori_association_rules"
    sets = fitted.itemsets.pull()
    assert list(sets.columns) == ["ITEMSET_ID", "SUPPORT", "NUMBER_OF_ITEMS", "ITEM_NAME",
                                  "ITEM_VALUE"]
    baskets = fitted.baskets
    found = {}
    for sid, rows in sets.groupby("ITEMSET_ID"):
        items = frozenset(rows["ITEM_NAME"])
        assert set(rows["NUMBER_OF_ITEMS"]) == {len(items)} == {len(rows)}
        assert set(rows["SUPPORT"]) == {count(items, baskets) / len(baskets)}
        found[items] = sid
    frequent = {frozenset(c) for k in (1, 2, 3, 4)
                for c in itertools.combinations(sorted(set().union(*baskets.values())), k)
                if count(c, baskets) / len(baskets) >= 0.4}
    assert set(found) == frequent
    assert (sets["ITEM_VALUE"].fillna("") == "").all()  # items without values


def test_rules_agree_with_counts(fitted):
    rules = fitted.rules.pull()
    assert list(rules.columns) == ["RULE_ID", "NUMBER_OF_ITEMS", "LHS_NAME", "LHS_VALUE",
                                   "RHS_NAME", "RHS_VALUE", "SUPPORT", "CONFIDENCE",
                                   "REVCONFIDENCE", "LIFT"]
    assert len(rules) > 0
    baskets = fitted.baskets
    n = len(baskets)
    for rid, rows in rules.groupby("RULE_ID"):
        lhs = set(rows["LHS_NAME"])
        assert len(lhs) == len(rows)
        (rhs,) = set(rows["RHS_NAME"])
        whole = count(lhs | {rhs}, baskets)
        r = rows.iloc[0]
        assert r["NUMBER_OF_ITEMS"] == len(lhs) + 1
        assert r["SUPPORT"] == whole
        assert math.isclose(r["CONFIDENCE"], whole / count(lhs, baskets))
        assert math.isclose(r["REVCONFIDENCE"], whole / count({rhs}, baskets))
        assert math.isclose(r["LIFT"], (whole / count(lhs, baskets)) / (count({rhs}, baskets) / n))
        assert r["CONFIDENCE"] >= 0.5
    # the rule view keeps no consequent values for items without values
    assert rules["RHS_VALUE"].isna().all()


def test_consequent_values(session):
    data = transactions().assign(QTY=lambda d: [str(len(i)) for i in d["ITEM"]])
    model = ar(odms_item_value_column_name="QTY", **SETTINGS).fit(m.push(data), None, "ID")
    rules = model.rules.pull()
    assert len(rules) > 0
    assert list(rules["RHS_VALUE"]) == [str(len(i)) for i in rules["RHS_NAME"]]
    assert list(rules["LHS_VALUE"]) == [str(len(i)) for i in rules["LHS_NAME"]]
    sets = model.itemsets.pull()
    assert list(sets["ITEM_VALUE"]) == [str(len(i)) for i in sets["ITEM_NAME"]]


def test_quote_in_model_name(session):
    model = ar(**SETTINGS).fit(m.push(transactions()), '"o\'brien"', "ID")
    assert model._model_name == "o'brien"
    assert len(model.rules) > 0 and model.rules.pull()["RHS_VALUE"].isna().all()


def test_summary(fitted):
    text = repr(fitted)
    assert text.startswith(brelModel.__repr__(fitted))
    assert 0 < text.index("Itemsets: \n\n") < text.index("Rules: \n\n")
    sets = fitted.itemsets.pull().sort_values(by=["ITEMSET_ID", "SUPPORT", "NUMBER_OF_ITEMS"])
    assert repr(sets.reset_index(drop=True)) in text
    fitted.itemsets = None
    text = repr(fitted)
    assert "Itemsets: " not in text and "Rules: \n\n" in text
    assert repr(ar(**SETTINGS)) == brelModel.__repr__(ar(**SETTINGS))


def test_partitioned_model(session):
    data = transactions().assign(G=lambda d: ["odd" if t % 2 else "even" for t in d["ID"]])
    model = ar(odms_partition_columns="G", **SETTINGS).fit(m.push(data), None, "ID")
    assert model.partition
    assert model.itemsets.columns[0] == "PARTITION_NAME"
    assert model.rules.columns[0] == "PARTITION_NAME"
    sets = model.itemsets.pull()
    assert set(sets["PARTITION_NAME"]) == {"odd", "even"}
    assert "Rules: \n\n" in repr(model)


def test_attach(fitted):
    other = ar("BASKET_RULES")
    assert other._model_name == "BASKET_RULES"
    assert other.rules.pull().equals(fitted.rules.pull())
    assert other.itemsets.pull().equals(fitted.itemsets.pull())

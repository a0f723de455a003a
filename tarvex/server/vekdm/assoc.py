"""Association rules by the apriori algorithm (efficient-apriori): frequent item sets and the
rules with one consequent item that follow from them."""
from .common import Detail, itemset_xml, require
from .names import resolve_column
from .prep import num_text


def _val(v):
    if v is None:
        return ""
    return num_text(v) if isinstance(v, float) else str(v)


class Apriori:
    def __init__(self, df, kinds, settings, ctx):
        from efficient_apriori import apriori
        case = ctx.get("case_id")
        item_col = settings.text("ODMS_ITEM_ID_COLUMN_NAME")
        value_col = settings.text("ODMS_ITEM_VALUE_COLUMN_NAME")
        if item_col:
            require(case is not None, "transactional data needs a case id column")
            item_col = resolve_column(item_col, list(df.columns), "item column")
            value_col = resolve_column(value_col, list(df.columns), "item value column") if value_col else None
            self.with_values = value_col is not None
            groups = {}
            for cid, it, v in zip(df[case], df[item_col],
                                  df[value_col] if value_col else [None] * len(df)):
                if it is None or (isinstance(it, float) and it != it):
                    continue
                groups.setdefault(_val(cid), set()).add((_val(it), _val(v) if value_col else ""))
            transactions = [tuple(sorted(s)) for s in groups.values()]
        else:
            self.with_values = True
            cols = [c for c in df.columns if c != case]
            transactions = []
            for _, row in df[cols].iterrows():
                items = set()
                for c in cols:
                    v = row[c]
                    if v is None or (isinstance(v, float) and v != v):
                        continue
                    items.add((c, _val(v)))
                transactions.append(tuple(sorted(items)))
        require(transactions, "the build data has no transactions")
        n = len(transactions)
        minsup = settings.num("ASSO_MIN_SUPPORT", 0.1, 0, 1)
        minconf = settings.num("ASSO_MIN_CONFIDENCE", 0.1, 0, 1)
        maxlen = settings.int("ASSO_MAX_RULE_LENGTH", 4, 2, 20)
        minrev = settings.num("ASSO_MIN_REV_CONFIDENCE", 0, 0, 1)
        itemsets, rules = apriori(transactions, min_support=minsup, min_confidence=minconf,
                                  max_length=maxlen, verbosity=0)
        sets = sorted(((k, items, cnt) for k, d in itemsets.items() for items, cnt in d.items()),
                      key=lambda t: (t[0], t[1]))
        self.itemsets = [(i + 1, cnt / n, k, itemset_xml(items)) for i, (k, items, cnt) in enumerate(sets)]
        kept = []
        for r in rules:
            if len(r.rhs) != 1:
                continue
            rev = r.count_full / r.count_rhs if r.count_rhs else 0.0
            if rev < minrev:
                continue
            kept.append((len(r.lhs) + 1, tuple(r.lhs), r.rhs[0], r.count_full, r.confidence, rev,
                         r.lift))
        kept.sort(key=lambda t: (t[0], t[1], t[2]))
        self.rules = []
        for i, (k, lhs, rhs, cnt, conf, rev, lift) in enumerate(kept):
            row = (i + 1, k, itemset_xml(lhs), rhs[0])
            row += ((rhs[1] if rhs[1] != "" else None),) if self.with_values else ()
            self.rules.append(row + (cnt, float(conf), float(rev), float(lift)))
        self.ntrans = n

    def details(self):
        rcols = [("RULE_ID", "numeric"), ("NUMBER_OF_ITEMS", "numeric"), ("ANTECEDENT", "xml"),
                 ("CONSEQUENT_NAME", "text")]
        if self.with_values:
            rcols.append(("CONSEQUENT_VALUE", "text"))
        rcols += [("RULE_SUPPORT", "numeric"), ("RULE_CONFIDENCE", "float8"),
                  ("RULE_REVCONFIDENCE", "float8"), ("RULE_LIFT", "float8")]
        return {
            "DM$VI": Detail([("ITEMSET_ID", "numeric"), ("SUPPORT", "float8"),
                             ("NUMBER_OF_ITEMS", "numeric"), ("ITEMSET", "xml")], self.itemsets),
            "DM$VR": Detail(rcols, self.rules),
        }

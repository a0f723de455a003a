"""Rewrites of aggregate forms of Tarvex queries that PostgreSQL does not run as written.

- Nested aggregates over groups, ``SELECT min(count(*)), max(count(*)) FROM v GROUP BY g``:
  the inner aggregates are computed per group in a sub-query and the outer ones over its
  rows, one row in all:

      SELECT min("TX$G1"), max("TX$G2")
      FROM (SELECT count(*) AS "TX$G1", count(*) AS "TX$G2" FROM v GROUP BY g) AS "TX$N<n>"

- A query level whose aggregates are all ``STATS_ONE_WAY_ANOVA(g, x, 'F_RATIO')`` over the
  same group ``g`` (no GROUP BY of its own, one source): one pass over the source that keeps
  per group the count, mean and population variance of every value (the server's own
  aggregates), and the F-ratio of each value from those rows:

      SELECT tarvex.anova_f_ratio(array_agg("TX$N1"), array_agg("TX$M1"), array_agg("TX$V1")), ...
      FROM (SELECT CAST(count(x) AS NUMERIC) AS "TX$N1", CAST(avg(x) AS NUMERIC) AS "TX$M1",
                   CAST(var_pop(x) AS NUMERIC) AS "TX$V1", ...
            FROM <source> WHERE <condition> AND g IS NOT NULL GROUP BY g) AS "TX$N<n>"

  Any other use of STATS_ONE_WAY_ANOVA goes to the server's aggregate of that name.
"""

import itertools

from sqlglot import exp

from ._clauses import _own, _own_and_self

_counter = itertools.count(1)


def _q(name):
    return exp.to_identifier(name, quoted=True)


def _col(name):
    return exp.Column(this=_q(name))


def _is_anova(n):
    return isinstance(n, exp.Anonymous) and str(n.name).upper() == "STATS_ONE_WAY_ANOVA"


def _agg_parent(n):
    """The aggregate that ``n`` is an argument of on its level, or None."""
    a = n.find_ancestor(exp.AggFunc, exp.Select)
    return a if isinstance(a, exp.AggFunc) else None


def _nested(sel):
    """The aggregates of the select list that are arguments of an outermost aggregate (an
    aggregate over a window, ``sum(count(*)) over ()``, is a window over the groups and stays)."""
    inner = []
    for p in sel.expressions:
        for n in _own(p):
            if isinstance(n, exp.AggFunc) and not isinstance(n.parent, exp.Window):
                outer = _agg_parent(n)
                if (outer is not None and not isinstance(outer.parent, exp.Window)
                        and _agg_parent(outer) is None):
                    inner.append(n)
    return inner


def _rewrite_nested(sel):
    inner = _nested(sel)
    if not inner or not sel.args.get("group"):
        return sel
    sub = exp.Select()
    for i, n in enumerate(inner, 1):
        name = "TX$G%d" % i
        sub.append("expressions", exp.Alias(this=n.copy(), alias=_q(name)))
        n.replace(_col(name))
    for key in ("from_", "joins", "where", "group", "having"):
        v = sel.args.get(key)
        if v is not None:
            sub.set(key, v)
            sel.set(key, None)
    sel.set("from_", exp.From(this=exp.Subquery(this=sub, alias=exp.TableAlias(
        this=_q("TX$N%d" % next(_counter))))))
    return sel


def _anova_level(sel):
    """The STATS_ONE_WAY_ANOVA calls of a level that the grouped form can compute, or None."""
    if sel.args.get("group") or sel.args.get("having") or sel.args.get("joins") or \
            not sel.args.get("from_") or sel.args.get("distinct"):
        return None
    calls, group = [], None
    for n in (x for p in sel.expressions for x in _own_and_self(p)):
        if _is_anova(n):
            if len(n.expressions) != 3 or not isinstance(n.expressions[2], exp.Literal) or \
                    str(n.expressions[2].this).upper() != "F_RATIO":
                return None
            if any(isinstance(a, (exp.AggFunc, exp.Window)) or _is_anova(a)
                   for e in n.expressions for a in e.find_all(exp.Expression)):
                return None
            g = n.expressions[0]
            if group is None:
                group = g
            elif g != group:
                return None
            calls.append(n)
        elif isinstance(n, (exp.AggFunc, exp.Window)):
            return None
    return (calls, group) if calls else None


def _rewrite_anova(sel):
    found = _anova_level(sel)
    if found is None:
        return sel
    calls, group = found
    sub = exp.Select()

    def agg(name, x, alias):
        # the group's aggregate, as NUMBER (exact for NUMBER values)
        sub.append("expressions", exp.Alias(this=exp.Cast(
            this=exp.Anonymous(this=name, expressions=[x.copy()]),
            to=exp.DataType.build("DECIMAL")), alias=_q(alias)))

    for i, call in enumerate(calls, 1):
        x = call.expressions[1]
        n, m, v = "TX$N%d" % i, "TX$M%d" % i, "TX$V%d" % i
        agg("COUNT", x, n)
        agg("AVG", x, m)
        agg("VAR_POP", x, v)
        call.replace(exp.Anonymous(this="tarvex.anova_f_ratio", expressions=[
            exp.ArrayAgg(this=_col(n)), exp.ArrayAgg(this=_col(m)), exp.ArrayAgg(this=_col(v))]))
    sub.set("from_", sel.args["from_"])
    not_null = exp.Not(this=exp.Is(this=group.copy(), expression=exp.Null()))
    where = sel.args.get("where")
    cond = not_null if where is None else exp.And(this=exp.Paren(this=where.this),
                                                   expression=not_null)
    sub.set("where", exp.Where(this=cond))
    sub.set("group", exp.Group(expressions=[group.copy()]))
    sel.set("where", None)
    sel.set("from_", exp.From(this=exp.Subquery(this=sub, alias=exp.TableAlias(
        this=_q("TX$N%d" % next(_counter))))))
    return sel


def needs_rewrite(tree):
    return any(_is_anova(n) for n in tree.find_all(exp.Anonymous)) or \
        any(_agg_parent(n) is not None for n in tree.find_all(exp.AggFunc))


def rewrite(tree):
    for sel in list(tree.find_all(exp.Select)):
        _rewrite_nested(sel)
        _rewrite_anova(sel)
    return tree

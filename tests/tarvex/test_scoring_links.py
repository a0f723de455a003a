"""The functions that turn a model's values into its scores compute, inside the server, what
the server's SQL computes of the same values, bit for bit, on whatever CPU runs them."""
import numpy as np

# the server's exp and the model objects' exp of the same doubles, in a temporary function of
# the superuser's session: the values (as their bits) where the two differ
EXP_BOTH = r'''
CREATE FUNCTION pg_temp.vek_exp_both(xs float8[]) RETURNS text LANGUAGE plpython3u AS $$
import numpy as np
from vekdm import links
x = np.array(xs, dtype=float)
plan = plpy.prepare("SELECT array_agg(exp(v) ORDER BY i) AS e FROM unnest($1::float8[]) "
                    "WITH ORDINALITY AS u(v, i)", ["float8[]"])
sql = np.array(plpy.execute(plan, [xs])[0]["e"], dtype=float)
mine = links.exp(x)
bad = np.nonzero(sql.view(np.int64) != mine.view(np.int64))[0]
return " ".join("%r:%r/%r" % (x[i], sql[i], mine[i]) for i in bad[:5])
$$
'''


def test_the_links_exp_is_the_servers_exp_bit_for_bit(tarvex_admin):
    tarvex_admin.execute(EXP_BOTH)
    rnd = np.random.RandomState(7)
    # the arguments the links give exp: at most 0 in the softmax, within the logistic's
    # bounds, a few special values
    xs = np.concatenate([rnd.uniform(-708, 0, 20000), rnd.uniform(-30, 30, 20000),
                         [0.0, -0.0, 1e-300, -1e-310, 708.0, -708.0]])
    got = tarvex_admin.execute("SELECT pg_temp.vek_exp_both(%s)", (xs.tolist(),)).fetchone()[0]
    assert got == ""

"""A first look at vek: the package and its stand-in server."""
import json

import cx_Tarvex
import vek


def main():
    with open("/opt/vek/credentials.json") as f:
        cred = json.load(f)
    dsn = "%s:%s/%s" % (cred["host"], cred["port"], cred["service_name"])
    con = cx_Tarvex.connect(user=cred["demo"]["user"], password=cred["demo"]["password"], dsn=dsn)
    cur = con.cursor()
    cur.execute("select count(*) from all_tables where owner = :1", (cred["demo"]["user"],))
    print("vek", vek.__name__, "connected as", con.username, "tables:", cur.fetchone()[0])


if __name__ == "__main__":
    main()

"""A first session with vek on the stand-in server.

Pushes the iris data set to a temporary table, works on it through proxies (SQL runs only
when a result is pulled), builds a decision tree and a k-means model inside the database,
scores with them there, runs a Python function of its own in the database's embedded Python
engine on each species, and disconnects, which drops every temporary object it made.
Then, with AutoML enabled, one AutoML pipeline picks, samples, reduces and tunes a model for
a breast-cancer table within a minute, all of its trials built in the database.
"""
import json
import os

from sklearn.datasets import load_breast_cancer, load_iris

import vek


def petal_ratio(rows):
    """The mean ratio of petal length to width of the given rows (a pandas frame)."""
    return round(float((rows["PETAL_LENGTH"] / rows["PETAL_WIDTH"]).mean()), 3)


def main():
    home = os.environ.get("VEK_HOME", "/opt/vek")
    with open(os.path.join(home, "credentials.json")) as f:
        cred = json.load(f)
    vek.connect(user=cred["demo"]["user"], password=cred["demo"]["password"],
                host=cred["host"], port=cred["port"], service_name=cred["service_name"])

    iris = load_iris(as_frame=True).frame
    iris.columns = ["SEPAL_LENGTH", "SEPAL_WIDTH", "PETAL_LENGTH", "PETAL_WIDTH", "SPECIES"]
    iris["SPECIES"] = iris["SPECIES"].map(dict(enumerate(["setosa", "versicolor", "virginica"])))

    df = vek.push(iris)  # a temporary table, dropped when no proxy needs it any more
    print("pushed:", df.shape, df.columns)
    print(df.head(3).pull(), "\n")

    long_petals = df[df["PETAL_LENGTH"] > 4, :]  # composes SQL, runs nothing
    print("rows with petal length > 4:", long_petals.shape[0])
    print("mean petal width there: %.3f\n" % long_petals["PETAL_WIDTH"].mean())

    train, test = df.split(ratio=(0.7, 0.3), seed=1)
    tree = vek.dt().fit(train[:, 0:4], train["SPECIES"])
    scored = tree.predict(test[:, 0:4], supplemental_cols=test["SPECIES"]).pull()
    print("decision tree built in the database; test accuracy: %.3f"
          % (scored["SPECIES"] == scored["PREDICTION"]).mean())
    print(tree.distributions.pull().head(), "\n")

    clusters = vek.km(n_clusters=3).fit(df[:, 0:4])
    labels = clusters.predict(df[:, 0:4]).pull()
    counts = labels.iloc[:, -1].value_counts().sort_index()
    print("k-means clusters and their sizes:")
    print(counts.to_string())

    # our own function runs in the server on the rows of each species; the result stays on
    # the server until it is pulled
    ratios = vek.group_apply(df, index=df["SPECIES"], func=petal_ratio)
    print("\nmean petal length / width per species, computed in the database:")
    for species, ratio in sorted(ratios.pull().items()):
        print("  %-10s %.3f" % (species, ratio))

    vek.disconnect()  # temporary tables, views and models of the session are dropped
    print("\ndisconnected; the session's temporary objects are gone")

    automl_pipeline(cred)


def automl_pipeline(cred):
    """One AutoML pipeline run on eight features of the breast-cancer data."""
    import vek.automl
    vek.connect(user=cred["demo"]["user"], password=cred["demo"]["password"],
                host=cred["host"], port=cred["port"], service_name=cred["service_name"],
                automl=True)
    cancer = load_breast_cancer(as_frame=True).frame
    cancer = cancer.iloc[:, list(range(8)) + [-1]].round(5)
    cancer.columns = ["F%d" % i for i in range(8)] + ["DIAGNOSIS"]
    df = vek.push(cancer)
    features = df[:, 0:8]
    pipe = vek.automl.Pipeline(mining_function="classification", parallel=2,
                               algo_list=["dt", "nb", "glm"])
    pipe.fit(features, df["DIAGNOSIS"], time_budget=60)
    print("\nAutoML pipeline: %s on %s, %s %.4f"
          % (pipe.selected_model_, pipe.selected_features_names_, pipe.score_metric,
             pipe.train_score_))
    pipe._print_summary()
    print("predicted classes of the first rows:", pipe.predict(features)[:5].tolist())
    vek.disconnect()


if __name__ == "__main__":
    main()

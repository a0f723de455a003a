"""Default micro-model parameters of the scikit-learn back end (a stand-in of the outside
back-end module)."""

default_parameter = {
    "DecisionTreeClassifier": {"max_depth": 5},
    "RandomForestClassifier": {"n_estimators": 10, "max_depth": 8},
    "LogisticRegression": {"max_iter": 200},
    "GaussianNB": {},
    "LinearSVC": {"max_iter": 1000},
    "DecisionTreeRegressor": {"max_depth": 5},
    "RandomForestRegressor": {"n_estimators": 10, "max_depth": 8},
    "Ridge": {},
}

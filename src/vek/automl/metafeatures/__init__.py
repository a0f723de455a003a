"""AutoML meta-learning: meta-features of a dataset and the stored meta-models."""
from .core import (get_metafeatures, get_simple_FS_lostrum, get_simple_rankings,
                   load_metamodel)

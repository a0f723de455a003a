# Every extension module of the package: one line each. A line whose source is not
# written yet is skipped, so the list can name modules ahead of their code.
function(vek_module_if_present dotted src)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    vek_module(${dotted} ${src})
  endif()
endfunction()

# toolkit checks (test-only modules)
vek_module(vek._testing.tka src/vek/_testing/tka.cpp)
vek_module(vek._testing.tkb src/vek/_testing/tkb.cpp)

# core: session, references, proxies
vek_module_if_present(vek.core.methods src/vek/core/methods.cpp)
vek_module_if_present(vek.core.sarnow src/vek/core/sarnow.cpp)
vek_module_if_present(vek.core.vector src/vek/core/vector.cpp)
vek_module_if_present(vek.core.series src/vek/core/series.cpp)
vek_module_if_present(vek.core.number src/vek/core/number.cpp)
vek_module_if_present(vek.core.boolean src/vek/core/boolean.cpp)
vek_module_if_present(vek.core.bytes src/vek/core/bytes.cpp)

# algo: in-database model classes
foreach(name dt nb rf nn xgb km em svd nmf esa ar)
  vek_module_if_present(vek.algo.${name} src/vek/algo/${name}.cpp)
endforeach()

# embed: embedded execution (the XML bridge links faxlet and is declared with it)
foreach(name sulkin object vanmor dovrin kesper eval)
  vek_module_if_present(vek.embed.${name} src/vek/embed/${name}.cpp)
endforeach()
# the XML bridge: numpy's C interface, linked against faxlet, which it loads from its own
# directory
vek_module(vek.embed.trevail src/vek/embed/trevail.cpp)
execute_process(COMMAND "${Python_EXECUTABLE}" -c "import numpy; print(numpy.get_include())"
                OUTPUT_VARIABLE VEK_NUMPY_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
target_include_directories(vek_embed_trevail PRIVATE "${VEK_NUMPY_INCLUDE}")
target_link_libraries(vek_embed_trevail PRIVATE faxlet)
set_target_properties(vek_embed_trevail PROPERTIES INSTALL_RPATH "$ORIGIN")

# automl: dataset, engines, utilities
vek_module_if_present(vek.automl.dataset.zul src/vek/automl/dataset/zul.cpp)
vek_module_if_present(vek.automl.dataset.calvet src/vek/automl/dataset/calvet.cpp)
# the single-node engine: one module in two units, the bulk map apart
vek_module(vek.automl.xengine.local src/vek/automl/xengine/local.cpp src/vek/automl/xengine/local_bulk.cpp)
foreach(name bodrin thread trimbel)
  vek_module_if_present(vek.automl.xengine.${name} src/vek/automl/xengine/${name}.cpp)
endforeach()
foreach(name pomrack vek_info rondix)
  vek_module_if_present(vek.automl.utils.${name} src/vek/automl/utils/${name}.cpp)
endforeach()

# graphics: in-database plots
vek_module_if_present(vek.graphics.plot src/vek/graphics/plot.cpp)

# automl: tuning support and the search
foreach(name harrik quorbel pemmet gatrel)
  vek_module_if_present(vek.automl.tune.${name} src/vek/automl/tune/${name}.cpp)
endforeach()
# the search: one module in five units, one per stage of the search
vek_module(vek.automl.tune.ferrow src/vek/automl/tune/ferrow.cpp src/vek/automl/tune/ferrow_explore.cpp
           src/vek/automl/tune/ferrow_points.cpp src/vek/automl/tune/ferrow_results.cpp
           src/vek/automl/tune/ferrow_summary.cpp)

# automl: model adapters, scorers, default parameter spaces, pass-through preprocessors
foreach(name qen_base qen_nn vek_scorers)
  vek_module_if_present(vek.automl.models.${name} src/vek/automl/models/${name}.cpp)
endforeach()
vek_module_if_present(vek.automl.models.regression.zul.qen_models src/vek/automl/models/regression/zul/qen_models.cpp)
foreach(name vekRF vekDT vekSVMGaussian vekGLMRidge vekNB vekSVMLinear)
  vek_module_if_present(vek.automl.models.classification.zul.${name}
                        src/vek/automl/models/classification/zul/${name}.cpp)
endforeach()
foreach(name vekNN vekGLM)
  vek_module_if_present(vek.automl.models.regression.zul.${name} src/vek/automl/models/regression/zul/${name}.cpp)
endforeach()
vek_module_if_present(vek.automl.preprocessing.dummy src/vek/automl/preprocessing/dummy.cpp)

# jvx: model explanation
vek_module_if_present(vek.jvx.explainers.jasket src/vek/jvx/explainers/jasket.cpp)
foreach(name scoring encoder)
  vek_module_if_present(vek.jvx.utils.${name} src/vek/jvx/utils/${name}.cpp)
endforeach()

# automl: the public interface; the checks of the user's data and the pipeline class are
# further sources of the same module
if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/src/vek/automl/interface/vek.cpp")
  set(vek_iface_sources src/vek/automl/interface/vek.cpp src/vek/automl/interface/checks.cpp)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/src/vek/automl/interface/pipeline.cpp")
    list(APPEND vek_iface_sources src/vek/automl/interface/pipeline.cpp)
  endif()
  vek_module(vek.automl.interface.vek ${vek_iface_sources})
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/src/vek/automl/interface/pipeline.cpp")
    target_compile_definitions(vek_automl_interface_vek PRIVATE VEK_WITH_PIPELINE=1)
  endif()
endif()

# automl: tuning driver
vek_module_if_present(vek.automl.tune.tamsel src/vek/automl/tune/tamsel.cpp)

# automl: meta-learning inputs, rankings, subset predictor, extended feature selection
foreach(name sorvik classification_zul regression_zul)
  vek_module_if_present(vek.automl.model_selection.${name} src/vek/automl/model_selection/${name}.cpp)
endforeach()
foreach(name grellin lostrum nevket defaults wendal)
  vek_module_if_present(vek.automl.feature_selection.${name} src/vek/automl/feature_selection/${name}.cpp)
endforeach()

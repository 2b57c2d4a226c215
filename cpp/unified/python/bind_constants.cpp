/*
 * Registers the translation of the core's exception types into Python exceptions and publishes the
 * core's constants as module attributes. numpy is imported first, so a missing numpy fails the
 * import of the module.
 */
#include <cerrno>

#include "bindings.h"
#include "unified/constants.h"
#include "unified/errors.h"

namespace nb = nanobind;

namespace orvane::unified::py {

// The core's errors reach Python as the exception types callers expect.
static void translate_core_errors(const std::exception_ptr& p, void*) {
    try {
        // Rethrown so that the catch clauses can dispatch on the type. Any other exception
        // propagates out unchanged, on to nanobind's remaining translators.
        std::rethrow_exception(p);
    } catch (const KeyError& e) {
        PyErr_SetObject(PyExc_KeyError, nb::str(e.what()).ptr());
    } catch (const ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const TypeError& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const IndexError& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const ImportError& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (const FileError& e) {
        // errno is set so that Python builds the OSError, including its errno-specific subclass,
        // from the core's error code and filename.
        errno = e.err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.filename.c_str());
    }
}

void bind_constants(nb::module_& m) {
    // numpy is needed from the start; a missing one fails the import here.
    nb::module_::import_("numpy");
    nb::register_exception_translator(translate_core_errors);

    m.attr("HOP") = HOP;
    m.attr("C") = C;
    m.attr("SWIN") = SWIN;
    m.attr("TW") = TW;
    m.attr("SP8") = SP8;
    nb::list groups;
    // GROUPS becomes a tuple of (a, b) pairs, while TBINS becomes a list of Python ints.
    for (auto [a, b] : GROUPS) groups.append(nb::make_tuple(a, b));
    m.attr("GROUPS") = nb::tuple(groups);
    nb::list tbins;
    for (auto v : TBINS) tbins.append(nb::int_(v));
    m.attr("TBINS") = tbins;
    // Derived from Python's `math.pi`, so the value matches what Python code would compute itself.
    m.attr("RAD2DEG") = 180.0 / nb::cast<double>(nb::module_::import_("math").attr("pi"));
    m.attr("BURN") = BURN;
    m.attr("ROT") = nb::make_tuple(ROT[0], ROT[1], ROT[2]);
}

}  // namespace orvane::unified::py

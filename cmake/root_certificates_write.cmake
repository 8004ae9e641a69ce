# Script mode: writes OUTPUT, a C++ source holding every certificate of
# CERT_DIR as one PEM text, certificates in file-name order.
file(GLOB certs ${CERT_DIR}/*.crt)
list(SORT certs)
set(body "")
set(n 0)
foreach(f ${certs})
  file(READ ${f} pem)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" blocks "${pem}")
  foreach(b ${blocks})
    get_filename_component(name ${f} NAME)
    # One raw literal per certificate keeps every literal short.
    string(APPEND body "    \"# ${name}\\n\"\n    R\"PEM(${b}\n)PEM\"\n")
    math(EXPR n "${n} + 1")
  endforeach()
endforeach()
file(WRITE ${OUTPUT}.tmp "// Written by the build from Mozilla's root certificates; do not edit.
#include <string_view>

namespace kelto::http {

namespace {
constexpr char kRoots[] =
${body};
}  // namespace

// ${n} certificates.
std::string_view root_certificates() { return std::string_view(kRoots, sizeof kRoots - 1); }

}  // namespace kelto::http
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)

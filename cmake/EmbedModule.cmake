# Writes a C++ source holding the bytes of a built file, for the program to
# carry it (cmake -DINPUT=<file> -DOUTPUT=<source> -P EmbedModule.cmake).
# The source defines quorvelle::shell::web_process_extension_module().
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from the built web process extension; do not edit.
#include \"shell/web_process_extension.hpp\"

namespace quorvelle::shell {
namespace {
const unsigned char kModule[${size}] = {
${bytes}
};
}  // namespace

std::span<const unsigned char> web_process_extension_module() { return {kModule, sizeof kModule}; }

}  // namespace quorvelle::shell
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)

# Turns every file under ASSET_DIR into one C++ source that maps the file's
# relative path to its bytes. Run at build time by meshlark_embed_assets().
file(GLOB_RECURSE files RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)
set(body "")
set(index 0)
foreach(file IN LISTS files)
  file(READ ${ASSET_DIR}/${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char asset_${index}[] = {${bytes}0};\n")
  string(APPEND entries "  {\"${file}\", std::string_view(reinterpret_cast<const char*>(asset_${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from ${ASSET_DIR}; do not edit.
#include <map>
#include <string>
#include <string_view>

namespace ${NAMESPACE} {
namespace {
${body}
}  // namespace

const std::map<std::string, std::string_view, std::less<>>& embedded_assets() {
  static const std::map<std::string, std::string_view, std::less<>> assets = {
${entries}  };
  return assets;
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)

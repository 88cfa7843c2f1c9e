/*
 * Finds the control module from the executable's own path, read from /proc/self/exe: first beside
 * it, then in the installed library folder relative to it. With no known path the bare file name
 * is returned; with neither file present, the path beside the host.
 */
#include "module_path.h"

#include <system_error>

#ifndef QUILLMARK_MODULE_DIR_FROM_BIN
// A relative path from the executable's folder; a build can define its own before this default
// applies.
#define QUILLMARK_MODULE_DIR_FROM_BIN "../lib/quillmark"
#endif

namespace host {

namespace {

constexpr const char* MODULE_NAME = "libquillmark.so";

}  // namespace

std::filesystem::path selfExecutable() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // Any error reading the link gives an empty path, which defaultModulePath turns into the bare
    // module name.
    return error ? std::filesystem::path() : self;
}

std::filesystem::path defaultModulePath() {
    const std::filesystem::path self = selfExecutable();
    if (self.empty()) return std::filesystem::path(MODULE_NAME);
    std::error_code error;
    const std::filesystem::path beside = self.parent_path() / MODULE_NAME;
    if (std::filesystem::exists(beside, error)) return beside;
    const std::filesystem::path installed =
        (self.parent_path() / QUILLMARK_MODULE_DIR_FROM_BIN / MODULE_NAME).lexically_normal();
    if (std::filesystem::exists(installed, error)) return installed;
    // Neither candidate exists: the build-tree path is returned, so an error can name it.
    return beside;
}

}  // namespace host

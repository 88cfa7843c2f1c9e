/*
 * Builds the per-home platform context and picks which one the process uses. The constructor makes
 * the home folder and drive c, then opens the registry file in it. kept() hands each service one
 * long-lived slot. context() returns an installed context if there is one, else a default built
 * lazily over defaultHome(). ScopedContext swaps the installed pointer for its own lifetime.
 */
#include "platform/context/context.h"

#include <cstdlib>
#include <mutex>

namespace platform {

Context::Context(std::filesystem::path home, std::unique_ptr<ui::UserInterface> ui)
    : home_(std::move(home)), ui_(std::move(ui)), files_(home_), clock_(std::make_unique<SystemClock>()) {
    // Directory errors are ignored here; home_ is already set because it is declared before
    // files_, which is built from it.
    std::error_code ignored;
    std::filesystem::create_directories(home_, ignored);
    // Drive c: always exists, as it does on the machines pages expect.
    std::filesystem::create_directories(files_.drivesRoot() / "c", ignored);
    // Made in the body, after the folders exist, so the hive's file lands in an existing home.
    registry_ = std::make_unique<registry::Hive>(home_ / "registry.reg");
}

Context::~Context() {
    while (!kept_.empty()) kept_.pop_back();
}

std::shared_ptr<void>& Context::kept(const void* service) {
    for (auto& [owner, thing] : kept_) {
        if (owner == service) return thing;
    }
    // A linear search by address. An unseen service gets a new empty slot; deque growth at the
    // back keeps earlier references valid.
    return kept_.emplace_back(service, nullptr).second;
}

std::filesystem::path defaultHome() {
    if (const char* home = std::getenv("QUILLMARK_HOME"); home && *home) return home;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::filesystem::path(data) / "quillmark";
    const char* user = std::getenv("HOME");
    return std::filesystem::path(user && *user ? user : ".") / ".local" / "share" / "quillmark";
}

namespace {

Context* g_installed = nullptr;
std::mutex g_defaultMutex;
std::unique_ptr<Context> g_default;

}  // namespace

Context& context() {
    // The installed pointer is read without the lock; the mutex guards only the default's one-time
    // creation.
    if (g_installed) return *g_installed;
    std::lock_guard lock(g_defaultMutex);
    if (!g_default) g_default = std::make_unique<Context>(defaultHome(), ui::makeConsoleUserInterface());
    return *g_default;
}

void install(Context* context) { g_installed = context; }

ScopedContext::ScopedContext(Context& context) : previous_(g_installed) { g_installed = &context; }

ScopedContext::~ScopedContext() { g_installed = previous_; }

}  // namespace platform

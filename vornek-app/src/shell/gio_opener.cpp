#include "gio_opener.hpp"

#include <gio/gio.h>

namespace vornek::app::shell {

namespace {

// Launches the default handler of a URI through GIO; false when GIO has none or it fails.
bool launch_default(const char* uri) {
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_clear_error(&error);
    return ok;
}

}  // namespace

std::expected<void, std::string> GioOpener::open_uri(const std::string& uri) {
    if (launch_default(uri.c_str())) return {};
    return ops::xdg_open(uri);
}

std::expected<void, std::string> GioOpener::open_path(const std::filesystem::path& folder) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
    g_clear_error(&error);
    bool ok = uri && launch_default(uri);
    g_free(uri);
    if (ok) return {};
    return ops::xdg_open(folder.string());
}

}  // namespace vornek::app::shell

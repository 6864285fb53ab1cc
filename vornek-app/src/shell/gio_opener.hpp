#pragma once

// The system opener of the window: GIO's default handler, else xdg-open.

#include "vornek/app/ops/open.hpp"

namespace vornek::app::shell {

class GioOpener : public ops::SystemOpener {
  public:
    std::expected<void, std::string> open_uri(const std::string& uri) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& folder) override;
};

}  // namespace vornek::app::shell

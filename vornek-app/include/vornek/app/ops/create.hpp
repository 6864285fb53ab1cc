#pragma once

// Creating a WordPress site end to end: the name and domain checked, two ports reserved, the
// record stored, the certificate issued, the runtimes and WordPress fetched, the services
// started, WordPress installed, the login plugin written and the site made reachable. A failure
// after the record was stored undoes what was done.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/app/commands/records.hpp"
#include "vornek/store/store.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// Returns the site name for a requested name: trimmed, lower-cased, every character but ASCII
/// letters and digits replaced by "-", leading and trailing "-" removed.
std::string site_slug(std::string_view name);

/// Returns the validation error for a site whose slug is one of the database server's own
/// database names, which a site's database, named after the site, cannot take.
CmdError server_schema_name_error(std::string_view slug);

/// Returns the domain trimmed, without trailing dots and lower-cased; validation naming the
/// fault when it is empty, too long, has no extension or a label that is empty, too long, starts
/// or ends with "-" or holds anything but letters, digits and "-".
std::expected<std::string, CmdError> validate_domain(std::string_view domain);

/// Returns the domain's last label when browsers force HTTPS on it ("dev", "app", "foo",
/// "page", "new"), else none.
std::optional<std::string> hsts_tld(std::string_view domain);

/// Returns the warning for a domain whose last label forces HTTPS, or none.
std::optional<std::string> hsts_warning(std::string_view domain, bool https);

/// Fails with conflict "site {} already exists" when a stored site has the name, or with
/// internal when the sites cannot be read.
std::expected<void, CmdError> check_site_name_free(const AppState& state, std::string_view slug);

/// Undoes a creation or an import that failed after its record was stored (services stopped,
/// certificate, record and folder removed, in the order start-up can finish) and answers cause,
/// or internal naming what could not be undone. The folder still carries its creation record,
/// so what a failure here leaves is removed by the next start.
CmdError clean_up_half_made_site(AppState& state, const store::Site& site, CmdError cause);

/// Returns the error of a failed reserving insert (Store::insert_site_with_free_ports) of
/// record: conflict "site {} already exists" or "domain {} already exists" for the column that
/// was taken, port_busy when no ports were free, and internal with the store's text otherwise.
CmdError site_insert_error(const store::StoreError& error, const store::NewSite& record);

/// Creates a site and answers its full view with the warnings of making it reachable; fails
/// with validation, conflict (also when a folder that no site owns is at the site's place, which
/// is left as it is), port_busy or internal before anything is stored, and after that with the
/// failing step's error once everything done was undone.
std::expected<SiteView, CmdError> create_site(AppState& state, const CreateSiteOpts& opts);

}  // namespace vornek::app::ops

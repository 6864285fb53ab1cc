#pragma once

// Moving the address a site's WordPress records, and the check that comes before any such
// write. Every site signs in to its database server with the same login, so a WordPress whose
// configuration reaches another site's server (a DB_HOST from an included file, a constant
// declared before a decoy definition, a branch no text scan can judge) would move that other
// site's address and links. No reading of wp-config.php can know what PHP will run, so WordPress
// itself is asked, through WP-CLI, which server it reached: only a site whose WordPress reached
// the site's own server gets an OwnWordPress, and every write that moves an address takes one.
//
// A copy (an import or a clone) whose WordPress cannot be seen to reach its own server is left
// stopped with its address move pending: the move is kept in <site>/run/address-move.json and
// finished at the first start whose check passes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/provision/install.hpp"
#include "vornek/provision/wp_cli.hpp"
#include "vornek/store/store.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// What a site's WordPress says of the database server it reached: whether it could connect,
/// the server's port (none when it would not say) and WordPress's home option at that moment
/// (WP_HOME when defined; empty when the run ended before WordPress loaded).
struct ReachedDatabase {
    bool connected = true;
    std::optional<std::uint16_t> port;
    std::string home;
};

/// Returns what the output of the reach check says; none when it holds no report.
std::optional<ReachedDatabase> parse_reached_database(std::string_view output);

/// Returns the PHP code that every WP-CLI run through an OwnWordPress carries (as --exec): it
/// ends the run with an error, and a report, when the server that wp-config.php's DB_HOST
/// names, or WordPress's own connection once it has loaded, is not the one on own_port.
std::string database_guard_code(std::uint16_t own_port);

/// Returns the PHP code that the reach check runs inside the site's WordPress.
std::string reached_database_code();

/// Why a site's WordPress may not be written through.
struct ReachRefusal {
    enum class Kind {
        Foreign,      ///< it reached a server that is not the site's own
        Unreachable,  ///< the server its DB_HOST names could not be reached with its login
        Unknown,      ///< it could not be asked (WP-CLI could not be had, or WordPress failed)
        NoWordPress,  ///< the site's folder holds no WordPress to ask or write through
    };
    Kind kind = Kind::Unknown;
    std::uint16_t own_port = 0;
    std::optional<std::uint16_t> reached_port;
    CmdError error;  ///< conflict naming wp-config.php and the port for Foreign; the cause else
};

/// A site's WordPress, seen through WP-CLI to reach the site's own database server. Every run
/// it makes carries the check again, in the same process as what it does, so a configuration
/// that answers differently from one run to the next ends the run before WordPress loads.
class OwnWordPress {
  public:
    std::int64_t site_id() const { return site_id_; }
    /// The home option when the check ran: the address WordPress recorded before any move.
    const std::string& recorded_home() const { return home_; }

    /// Sets the home and siteurl options to url.
    std::expected<void, CmdError> set_url_options(const std::string& url) const;
    /// Replaces from by to in every table of the site's WordPress (guids stay, as feed readers
    /// key on them); nothing happens when from is empty or equal to to.
    std::expected<void, CmdError> replace_url(const std::string& from, const std::string& to) const;
    /// Returns home_url() and site_url() as WordPress answers them now to a request for url;
    /// the error of the run when it cannot be asked.
    std::expected<std::vector<std::string>, CmdError> addresses(const std::string& url) const;

  private:
    friend std::expected<OwnWordPress, ReachRefusal> reach_own_wordpress(AppState& state,
                                                                         const store::Site& site);
    OwnWordPress(std::int64_t id, std::string home, provision::WpCli cli,
                 provision::WpInstall install, std::string guard)
        : site_id_(id),
          home_(std::move(home)),
          cli_(std::move(cli)),
          install_(std::move(install)),
          guard_(std::move(guard)) {}

    /// Runs WP-CLI on the site with step_args and the guard; its output, or the failure.
    std::expected<std::string, provision::RunFailure> run(
        std::vector<std::string> step_args, const provision::RunInput& input = {}) const;

    std::int64_t site_id_;
    std::string home_;
    provision::WpCli cli_;
    provision::WpInstall install_;
    std::string guard_;
};

/// Asks the site's WordPress (its services running) which database server it reached, and
/// answers it for writing when that is the site's own; Foreign when it reached another,
/// Unreachable when the server its DB_HOST names cannot be reached with its login, NoWordPress
/// when the site's app folder has no wp-load.php, Unknown with the cause when WP-CLI cannot be
/// made ready or WordPress fails to load.
std::expected<OwnWordPress, ReachRefusal> reach_own_wordpress(AppState& state,
                                                              const store::Site& site);

/// Returns the warning for an address move that left WordPress answering another address than
/// url (the constants of wp-config.php, or a file it includes, still win); none when both
/// home_url() and site_url() name url, or WordPress cannot be asked.
std::optional<std::string> address_left_behind(const OwnWordPress& wordpress,
                                               const std::string& url);

/// Moves a copy's recorded address from old_url to the site's URL: the URL definitions of
/// wp-config.php, else the home and siteurl options, then every link in the content, and reads
/// the address back. Every failure is a warning naming source_domain or old_url.
void move_copy_address(AppState& state, const store::Site& site, const OwnWordPress& wordpress,
                       const std::string& old_url, const std::string& source_domain,
                       std::vector<std::string>& warnings);

/// The address move a copy still owes: the source's address (taken from the copy's own
/// WordPress once it could be asked, else from the archive's manifest) and the source's domain.
struct PendingAddressMove {
    std::string old_url;
    std::string source_domain;
    bool from_wordpress = false;  ///< old_url was read from the copy's own WordPress

    bool operator==(const PendingAddressMove&) const = default;
};

/// Returns the pending record's path for a site folder.
std::filesystem::path pending_address_move_path(const std::filesystem::path& site_dir);

/// Writes the pending record into <site_dir>/run, flushed and renamed into place; internal
/// naming the file when it cannot be written.
std::expected<void, CmdError> write_pending_address_move(const std::filesystem::path& site_dir,
                                                         const PendingAddressMove& move);

/// Returns the pending record of a site folder; none when there is none, when it is not a
/// regular file or cannot be understood.
std::optional<PendingAddressMove> read_pending_address_move(const std::filesystem::path& site_dir);

/// Removes the pending record, if any; never fails.
void remove_pending_address_move(const std::filesystem::path& site_dir);

/// The sentence for a copy left stopped because its WordPress could not be seen to reach its
/// own database server.
std::string copy_left_stopped_text(const ReachRefusal& refusal);

/// Finishes the pending address move of a site that has just been started, if it has one, once
/// its WordPress is seen to reach the site's own database server, and removes the record;
/// answers the move's warnings (none without a record), or the refusal with the record kept. A
/// copy without WordPress has only the URL definitions of its wp-config.php moved.
std::expected<std::vector<std::string>, ReachRefusal> finish_pending_address_move(
    AppState& state, const store::Site& site);

}  // namespace vornek::app::ops

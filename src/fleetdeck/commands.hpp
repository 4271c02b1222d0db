#pragma once
// Command handlers of fleetdeck. Each takes the parsed arguments, the
// effective daemon host and port; returning means success, a failure prints
// its message and ends the program with its status (bf::request_exit).
#include "cli/argparser.hpp"

#include <functional>
#include <map>
#include <string>

namespace bf::fleetdeck {

using Args = cli::ParsedArgs;
using CommandHandler = std::function<void(const Args& args, const std::string& daemon_host, int daemon_port)>;

// Session and daemon-control commands.
void cmd_connect(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_disconnect(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_done(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_status(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_start_daemon(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_stop_daemon(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_restart_daemon(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_save_config(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_set_sudo_password(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_ping(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_trustbook(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_forget_host(const Args& args, const std::string& daemon_host, int daemon_port);

// Server profiles and server groups, recordings, state backups, the
// portable export, Docker and systemd through the daemon.
void cmd_server(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_server_group(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_recording(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_export_state(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_export(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_import_state(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_docker(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_service(const Args& args, const std::string& daemon_host, int daemon_port);

// Security administration: certificate authority, policies, single sign-on
// and role-based users.
void cmd_ca(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_policy(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_auth(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_rbac(const Args& args, const std::string& daemon_host, int daemon_port);

}  // namespace bf::fleetdeck

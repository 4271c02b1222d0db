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

// A command family registers its handlers from its own source file:
//   static const CommandRegistration reg_recording("recording", cmd_recording);
// The dispatch table picks them up; a command nobody registers parses and
// then ends with the unknown-subcommand error.
class CommandRegistration {
public:
    CommandRegistration(const std::string& name, CommandHandler handler);
};
std::map<std::string, CommandHandler>& registered_commands();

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

// Server profiles and server groups.
void cmd_server(const Args& args, const std::string& daemon_host, int daemon_port);
void cmd_server_group(const Args& args, const std::string& daemon_host, int daemon_port);

}  // namespace bf::fleetdeck

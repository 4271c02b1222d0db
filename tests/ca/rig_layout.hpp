#pragma once
// The deployment layout of a DeployRig: everything in the rig's folder, the
// private upload folders made under `temp_parent`.
#include "ca/deploy.hpp"
#include "support/sshd_fixture.hpp"

#include <string>

namespace bf::testing {

inline ca::RemoteLayout rig_layout(const DeployRig& rig, const std::string& temp_parent) {
    ca::RemoteLayout l;
    l.ca_pub = rig.dir + "/brkfold_ca.pub";
    l.sshd_config = rig.dir + "/sshd_config";
    l.sshd_backup = rig.dir + "/sshd_config.brkfold.bak";
    l.principals_dir = rig.dir + "/auth_principals";
    l.sshd_program = "/usr/sbin/sshd";
    l.systemctl_program = rig.dir + "/systemctl";
    l.temp_parent = temp_parent;
    l.install_program = rig.dir + "/install";
    return l;
}

}  // namespace bf::testing

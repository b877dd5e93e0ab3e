#pragma once
// A unit's SSH host key. It is made on the unit's first start and kept in its state folder, so
// that the entries clients have recorded for the unit stay valid from run to run.
#include <libssh/libssh.h>
#include <QString>
#include <memory>

namespace unitsim {

struct SshKeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

// Reads the key at `path`, or makes an ed25519 key and stores it there (readable by the owner
// only). Throws compat::SSHError when neither works.
SshKey load_or_create_host_key(const QString& path);

// A fresh key that is never stored: the unit then looks like another machine.
SshKey make_ephemeral_host_key();

// "SHA256:..." as OpenSSH prints it, for the log.
QString fingerprint_of(const ssh_key key);

}  // namespace unitsim

/*
 * Starts a unit's SSH server and its optional TCP server, and closes both.
 */
#include "unit_services.h"

#include "event_log.h"

#include <stdexcept>

namespace unitsim {

// The unit reads `config_`, not `config`, which has been moved from by then.
UnitServices::UnitServices(UnitServiceConfig config)
    : config_(std::move(config)), unit_(config_.settings), ssh_(unit_) {}

void UnitServices::listen() {
    try {
        ssh_port_ = ssh_.listen(config_.address, config_.ssh_port);
    } catch (const std::runtime_error& e) {
        if (config_.ssh_port_required)
            throw;
        // The configured number stays the reported one although this unit serves no SSH on it.
        ssh_port_ = config_.ssh_port;
        log_failure(
            QStringLiteral("%1: no SSH server: %2").arg(unit_.name(), QString::fromUtf8(e.what())));
    }
    if (config_.tcp_port) {
        tcp_ = std::make_unique<TcpServer>(unit_);
        tcp_port_ = tcp_->listen(config_.address, *config_.tcp_port);
    }
}

void UnitServices::close() {
    ssh_.close();
    if (tcp_)
        tcp_->close();
}

}  // namespace unitsim

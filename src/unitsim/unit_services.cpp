#include "unit_services.h"

namespace unitsim {

UnitServices::UnitServices(UnitServiceConfig config)
    : config_(std::move(config)), unit_(config_.settings), ssh_(unit_) {}

void UnitServices::listen() {
    ssh_port_ = ssh_.listen(config_.address, config_.ssh_port);
    if (config_.tcp_port) {
        tcp_ = std::make_unique<TcpServer>(unit_);
        tcp_port_ = tcp_->listen(config_.address, *config_.tcp_port);
    }
}

void UnitServices::close() {
    ssh_.close();
    if (tcp_) tcp_->close();
}

}  // namespace unitsim

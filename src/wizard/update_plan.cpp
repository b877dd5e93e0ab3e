#include "wizard/update_plan.h"

#include <algorithm>

namespace wizard {

UpdatePlan plan_update(const GlobalVars& state) {
    UpdatePlan plan;
    for (const qrxv2::UnitInfo& satellite : state.re_info())
        if (state.is_updatable(satellite))
            plan.satellites.push_back(satellite);
    if (const auto main_unit = state.fap_info(); main_unit && state.is_updatable(*main_unit))
        plan.main_unit = *main_unit;
    return plan;
}

std::vector<RunSlot> run_order(const UpdatePlan& plan) {
    std::vector<RunSlot> order;
    for (const qrxv2::UnitInfo& satellite : plan.satellites) order.push_back({satellite, false});
    if (plan.main_unit)
        order.push_back({*plan.main_unit, true});
    return order;
}

bool main_unit_due(int finished, int counted, bool main_unit_waiting) {
    return finished == counted - 1 && main_unit_waiting;
}

bool run_complete(int finished, int counted) {
    return finished == counted;
}

bool counts_as_finished(UploadOutcome outcome) {
    return outcome == UploadOutcome::updated || outcome == UploadOutcome::refused;
}

QString address_of(const qrxv2::UnitInfo& unit) {
    return unit.ip.value_or(QStringLiteral("unknown"));
}

bool any_updated(const std::vector<PlannedUnit>& units) {
    return std::any_of(units.begin(), units.end(), [](const PlannedUnit& planned) {
        return planned.outcome == UploadOutcome::updated;
    });
}

bool all_updated(const std::vector<PlannedUnit>& units) {
    return std::all_of(units.begin(), units.end(), [](const PlannedUnit& planned) {
        return planned.outcome == UploadOutcome::updated;
    });
}

std::vector<NotUpdatedGroup> units_not_updated(const std::vector<PlannedUnit>& units) {
    // A unit still uploading when the run ended is "Unfinished": it may yet end either way.
    const std::pair<UploadOutcome, QString> words[] = {
        {UploadOutcome::refused, QStringLiteral("Refused the image:")},
        {UploadOutcome::failed, QStringLiteral("Failed:")},
        {UploadOutcome::running, QStringLiteral("Unfinished:")},
        {UploadOutcome::not_started, QStringLiteral("Not started:")},
    };
    // Interrupted uploads did not finish either; waiting and held-back units never started.
    const auto group_of = [](UploadOutcome outcome) {
        switch (outcome) {
            case UploadOutcome::interrupted:
                return UploadOutcome::running;
            case UploadOutcome::waiting:
            case UploadOutcome::held_back:
                return UploadOutcome::not_started;
            default:
                return outcome;
        }
    };
    std::vector<NotUpdatedGroup> groups;
    for (const auto& [outcome, word] : words) {
        NotUpdatedGroup group{word, {}};
        for (const PlannedUnit& planned : units) {
            if (group_of(planned.outcome) != outcome)
                continue;
            QString address = address_of(planned.unit);
            if (planned.outcome == UploadOutcome::failed &&
                planned.failure == qrxv2::ErrorKind::host_key)
                address += QStringLiteral(" (new host key)");
            if (planned.outcome == UploadOutcome::failed &&
                planned.failure == qrxv2::ErrorKind::image_changed)
                address += QStringLiteral(" (the file changed)");
            group.addresses << address;
        }
        if (!group.addresses.isEmpty())
            groups.push_back(group);
    }
    return groups;
}

namespace {

// One group as text, showing its first `shown` addresses (none: only the count).
QString group_text(const NotUpdatedGroup& group, int shown) {
    const int all = int(group.addresses.size());
    if (shown == 0)
        return group.word + QStringLiteral(" %1 unit%2").arg(all).arg(all == 1 ? "" : "s");
    QString text = group.word + QLatin1Char(' ') + group.addresses.mid(0, shown).join(", ");
    if (shown < all)
        text += QStringLiteral(", and %1 more").arg(all - shown);
    return text;
}

}  // namespace

QStringList notice_lines(const std::vector<NotUpdatedGroup>& groups, int max_lines, int width,
                         const std::function<int(const QString&)>& text_width) {
    QStringList lines;
    const int count = int(groups.size());
    for (int first = 0; first < count && lines.size() < max_lines;) {
        // The last line takes every group that is left.
        const int last = lines.size() == max_lines - 1 ? count : first + 1;
        std::vector<int> shown;
        for (int g = first; g < last; ++g) shown.push_back(int(groups[g].addresses.size()));
        const auto render = [&] {
            QStringList parts;
            for (int g = first; g < last; ++g) parts << group_text(groups[g], shown[g - first]);
            return parts.join(QStringLiteral("   "));
        };
        QString line = render();
        while (text_width(line) > width) {
            // Shorten the group that shows the most; below one address, show counts only.
            const auto most = std::max_element(shown.begin(), shown.end());
            if (*most == 0)
                break;
            *most = *most > 1 ? *most - 1 : 0;
            line = render();
        }
        lines << line;
        first = last;
    }
    return lines;
}

}  // namespace wizard

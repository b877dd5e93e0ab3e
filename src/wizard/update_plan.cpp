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

bool counts_as_finished(UploadOutcome outcome) {
    return outcome == UploadOutcome::updated || outcome == UploadOutcome::refused ||
           outcome == UploadOutcome::not_back;
}

QString address_of(const qrxv2::UnitInfo& unit) {
    return unit.ip.value_or(QStringLiteral("unknown"));
}

bool any_updated(const std::vector<PlannedUnit>& units) {
    // A unit not back from its reboot took the image all the same.
    return std::any_of(units.begin(), units.end(), [](const PlannedUnit& planned) {
        return planned.outcome == UploadOutcome::updated ||
               planned.outcome == UploadOutcome::not_back;
    });
}

bool all_updated(const std::vector<PlannedUnit>& units) {
    return std::all_of(units.begin(), units.end(), [](const PlannedUnit& planned) {
        return planned.outcome == UploadOutcome::updated;
    });
}

namespace {

// Why a failed upload failed, in a word or two.
QString failure_reason(qrxv2::ErrorKind kind) {
    switch (kind) {
        case qrxv2::ErrorKind::host_key:
            return QStringLiteral("new host key");
        case qrxv2::ErrorKind::image_changed:
            return QStringLiteral("the file changed");
        default:
            return QString::fromLatin1(qrxv2::error_kind_name(kind))
                .replace(QLatin1Char('_'), QLatin1Char(' '));
    }
}

// The unit as the notice names it: address and port, and why when there is more to say.
QString named_with_reason(const PlannedUnit& planned) {
    QString text = QStringLiteral("%1:%2").arg(address_of(planned.unit)).arg(planned.unit.qrx_port);
    if (planned.outcome == UploadOutcome::failed && planned.failure)
        text += QStringLiteral(" (%1)").arg(failure_reason(*planned.failure));
    if (planned.outcome == UploadOutcome::refused && planned.error_code)
        text += QStringLiteral(" (error_code %1)").arg(*planned.error_code);
    return text;
}

}  // namespace

std::vector<NotUpdatedGroup> units_not_updated(const std::vector<PlannedUnit>& units) {
    // A unit still uploading when the run ended is "Unfinished": it may yet end either way. A
    // main unit held back was kept from a mesh whose satellites were not all updated: on purpose.
    const std::pair<UploadOutcome, QString> words[] = {
        {UploadOutcome::refused, QStringLiteral("Refused the image:")},
        {UploadOutcome::failed, QStringLiteral("Failed:")},
        {UploadOutcome::not_accepted, QStringLiteral("Not accepted:")},
        {UploadOutcome::running, QStringLiteral("Unfinished:")},
        {UploadOutcome::not_back, QStringLiteral("Not back:")},
        {UploadOutcome::held_back, QStringLiteral("Held back on purpose:")},
        {UploadOutcome::not_started, QStringLiteral("Not started:")},
    };
    // Interrupted uploads did not finish either; waiting units never started.
    const auto group_of = [](UploadOutcome outcome) {
        switch (outcome) {
            case UploadOutcome::interrupted:
                return UploadOutcome::running;
            case UploadOutcome::waiting:
                return UploadOutcome::not_started;
            default:
                return outcome;
        }
    };
    std::vector<NotUpdatedGroup> groups;
    for (const auto& [outcome, word] : words) {
        NotUpdatedGroup group{word, {}};
        for (const PlannedUnit& planned : units)
            if (group_of(planned.outcome) == outcome)
                group.addresses << named_with_reason(planned);
        if (!group.addresses.isEmpty())
            groups.push_back(group);
    }
    return groups;
}

namespace {

// One group as text, showing its first `shown` addresses (none: only the count).
QString group_text(const NotUpdatedGroup& group, int shown) {
    // With five addresses, shown = 2 gives the first two and ", and 3 more", while shown = 0 gives
    // "5 units" after the heading.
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
    // Each group gets its own line until the last permitted one, which joins the rest: four groups
    // and max_lines = 2 give one group, then three. A max_lines of 0 gives no lines.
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
        // Each pass takes one address from the fullest group, the earliest on a tie: counts 3 and
        // 3 become 2 and 3, then 2 and 2. Once all are 0 the loop stops, so a line can still
        // exceed the width.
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

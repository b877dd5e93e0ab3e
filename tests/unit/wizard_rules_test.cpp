// The wizard's rules, without sockets, simulator or X server: reading discovery replies into
// units, what a scan adopts and counts, the login judgement, and the order of an update run.
#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/login.h"
#include "wizard/scan_rules.h"
#include "wizard/terminal_text.h"
#include "wizard/unit_reading.h"
#include "wizard/update_plan.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <optional>
#include <ostream>

using qrxv2::UnitInfo;
using wizard::GlobalVars;

namespace {

// The port defaults to 22, the value that a reply without "qrx_port" is also read as. The fields
// not named here keep the defaults of UnitInfo.
UnitInfo unit(const char* ip, const char* model, const char* hw, int port = 22) {
    return UnitInfo{QString::fromLatin1(ip), QString::fromLatin1(model), QString::fromLatin1(hw),
                    port};
}

// A discovery reply as a unit sends it.
QByteArray reply(const char* role, const char* ip, const char* model, const char* hw,
                 const char* extra = "") {
    // The extra text lands inside "result" right after the role, so it has to bring its own
    // leading comma. All five values go into one arg() call, so a percent sign in one of them is
    // not taken for a placeholder.
    return QStringLiteral(R"({"error_code": 0, "result": {"ip": "%1", "device_model": "%2", )"
                          R"("hardware_version": "%3", "role": "%4"%5}})")
        .arg(QLatin1String(ip), QLatin1String(model), QLatin1String(hw), QLatin1String(role),
             QLatin1String(extra))
        .toUtf8();
}

// ---------------------------------------------------------------------------------------------
struct ReplyCase {
    const char* name;
    QByteArray raw;
    std::optional<UnitInfo> unit;  // what the scan reads; nothing: passed over
    // The role is kept as the unit sent it, known or not. Sorting by role happens when the replies
    // are adopted.
    QString role;
};
// Makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

// The port comes from the first element of the "qrx_port" array, as text or number: ["10023", "1"]
// gives 10023 and [2222.9] is cut to 2222. Without the key it is 22, but a key that holds no
// array, or an empty one, drops the whole reply. An unknown role is still read, while an absent
// role is not.
const ReplyCase REPLY_CASES[] = {
    {"main_unit", reply("master", "10.0.0.2", "K7", "1.0"), unit("10.0.0.2", "K7", "1.0"),
     "master"},
    {"satellite_with_port_as_text",
     reply("slave", "10.0.0.3", "K7", "2.0", R"(, "qrx_port": ["10023", "1"])"),
     unit("10.0.0.3", "K7", "2.0", 10023), "slave"},
    {"port_as_number_with_fraction",
     reply("slave", "10.0.0.3", "K7", "2.0", R"(, "qrx_port": [2222.9])"),
     unit("10.0.0.3", "K7", "2.0", 2222), "slave"},
    {"unknown_role_is_read", reply("repeater", "10.0.0.4", "K7", "2.0"),
     unit("10.0.0.4", "K7", "2.0"), "repeater"},
    {"not_json", "not json", std::nullopt, {}},
    {"json_array", "[1, 2]", std::nullopt, {}},
    {"error_code_not_zero",
     R"({"error_code": 1, "result": {"ip": "10.0.0.2", "device_model": "K7", "hardware_version": "1.0", "role": "master"}})",
     std::nullopt,
     {}},
    {"role_missing",
     R"({"error_code": 0, "result": {"ip": "10.0.0.2", "device_model": "K7", "hardware_version": "1.0"}})",
     std::nullopt,
     {}},
    {"port_not_an_array",
     reply("slave", "10.0.0.3", "K7", "2.0", R"(, "qrx_port": 22)"),
     std::nullopt,
     {}},
    {"port_array_empty",
     reply("slave", "10.0.0.3", "K7", "2.0", R"(, "qrx_port": [])"),
     std::nullopt,
     {}},
    // Taken as it stands: a unit, but never one whose version matches a text.
    {"hardware_version_a_number",
     R"({"error_code": 0, "result": {"ip": "10.0.0.2", "device_model": "K7", "hardware_version": 1.0, "role": "slave"}})",
     UnitInfo{QStringLiteral("10.0.0.2"), QStringLiteral("K7"), QStringLiteral("1"), 22, true,
              false},
     "slave"},
};

class ReadReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadReply, GivesTheUnitAndItsRoleOrNothing) {
    const ReplyCase& c = GetParam();
    const auto read = wizard::read_reply(c.raw);
    // Stops here when one side has a unit and the other does not, so the dereferences below are
    // reached with both present.
    ASSERT_EQ(read.has_value(), c.unit.has_value());
    if (read) {
        EXPECT_EQ(read->info, *c.unit);
        EXPECT_EQ(read->role, c.role);
    }
}

// GoogleTest builds test names from these, so case names must be unique and use just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Replies, ReadReply, ::testing::ValuesIn(REPLY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// There are three results to keep apart: a unit, nothing for a well-formed reply that names no
// main unit, and JsonError for input whose shape is wrong. read_reply() differs, since it gives
// nothing for a bad shape as well.
TEST(MainUnitOf, TakesOnlyAMainUnitAndRefusesWhatIsNotAnObject) {
    EXPECT_EQ(wizard::main_unit_of(QString::fromUtf8(reply("master", "10.0.0.2", "K7", "1.0"))),
              unit("10.0.0.2", "K7", "1.0"));
    EXPECT_EQ(wizard::main_unit_of(QString::fromUtf8(reply("slave", "10.0.0.3", "K7", "1.0"))),
              std::nullopt);
    // A nonzero error_code gives nothing even though there is no "result", so its absence must not
    // raise an error here.
    EXPECT_EQ(wizard::main_unit_of(QStringLiteral(R"({"error_code": 2})")), std::nullopt);
    // A null address is a unit without one: the login then treats the main unit as unknown.
    const auto null_ip = wizard::main_unit_of(QStringLiteral(
        R"({"error_code": 0, "result": {"ip": null, "device_model": "K7", "hardware_version": "1.0", "role": "master"}})"));
    ASSERT_TRUE(null_ip.has_value());
    EXPECT_FALSE(null_ip->ip.has_value());
    EXPECT_THROW(wizard::main_unit_of(QStringLiteral("[]")), qrxv2::compat::JsonError);
    // No text at all is treated like text that is not an object: it throws, and does not count as
    // "no main unit".
    EXPECT_THROW(wizard::main_unit_of(std::nullopt), qrxv2::compat::JsonError);
    // A port that is not in an array is an error on this path, where a scan would skip such a
    // reply and go on.
    EXPECT_THROW(wizard::main_unit_of(QString::fromUtf8(
                     reply("master", "10.0.0.2", "K7", "1.0", R"(, "qrx_port": "22")"))),
                 qrxv2::compat::JsonError);
}

// ---------------------------------------------------------------------------------------------
struct ScanCase {
    const char* name;
    std::optional<UnitInfo> main_before;  // fap_info before the scan's replies are adopted
    QList<QByteArray> replies;
    std::optional<UnitInfo> main_after;
    QList<UnitInfo> satellites;
    // Counts the main unit along with the satellites, and leaves out units whose model or hardware
    // version is not supported.
    int updatable;
};
void PrintTo(const ScanCase& c, std::ostream* out) {
    *out << c.name;
}

// Adopting and counting follow different rules. In the first case the K5 satellite is listed but
// not counted, so the count is 2: the main unit and 10.0.0.3. A main unit is adopted on its model
// alone, which is why K7 with hardware "4.0" is stored but gives 0. Versions and models compare as
// exact text, so "1.0.0", " 1.0" and "k7" are listed without being counted.
const ScanCase SCAN_CASES[] = {
    {"main_unit_and_satellites",
     unit("10.0.0.2", "K7", "1.0"),
     {reply("master", "10.0.0.2", "K7", "1.0"), reply("slave", "10.0.0.3", "K7", "2.0"),
      reply("slave", "10.0.0.4", "K5", "1.0")},
     unit("10.0.0.2", "K7", "1.0"),
     {unit("10.0.0.3", "K7", "2.0"), unit("10.0.0.4", "K5", "1.0")},
     2},
    {"supported_main_unit_replaces_one_of_another_model",
     unit("10.0.0.9", "K9", "1.0"),
     {reply("master", "10.0.0.2", "K7", "3.0")},
     unit("10.0.0.2", "K7", "3.0"),
     {},
     1},
    {"known_supported_main_unit_is_never_replaced",
     unit("10.0.0.2", "K7", "1.0"),
     {reply("master", "10.0.0.5", "K7", "2.0")},
     unit("10.0.0.2", "K7", "1.0"),
     {},
     1},
    {"main_unit_of_another_model_replaces_nothing",
     std::nullopt,
     {reply("master", "10.0.0.9", "K9", "1.0")},
     std::nullopt,
     {},
     0},
    {"main_unit_of_supported_model_with_other_hardware_is_adopted_not_counted",
     std::nullopt,
     {reply("master", "10.0.0.2", "K7", "4.0")},
     unit("10.0.0.2", "K7", "4.0"),
     {},
     0},
    {"hardware_versions_match_as_exact_text",
     std::nullopt,
     {reply("slave", "10.0.0.3", "K7", "1.0.0"), reply("slave", "10.0.0.4", "K7", " 1.0"),
      reply("slave", "10.0.0.5", "k7", "1.0"), reply("slave", "10.0.0.6", "K7", "1.0")},
     std::nullopt,
     {unit("10.0.0.3", "K7", "1.0.0"), unit("10.0.0.4", "K7", " 1.0"),
      unit("10.0.0.5", "k7", "1.0"), unit("10.0.0.6", "K7", "1.0")},
     1},
    {"odd_replies_hide_nothing",
     unit("10.0.0.2", "K7", "1.0"),
     {"garbage", reply("slave", "10.0.0.3", "K7", "2.0", R"(, "qrx_port": {})"),
      reply("repeater", "10.0.0.7", "K7", "2.0"), reply("slave", "10.0.0.4", "K7", "3.0")},
     unit("10.0.0.2", "K7", "1.0"),
     {unit("10.0.0.4", "K7", "3.0")},
     2},
};

class AdoptStoredReplies : public ::testing::TestWithParam<ScanCase> {};

// A scan that cannot ask the network (here: an interface no computer has) plans nothing, in the
// window as in the updater, although the state knows an updatable main unit: updating it alone
// would leave the mesh's unseen satellites behind.
TEST(ScanStep, AScanThatCouldNotAskPlansNothing) {
    GlobalVars state;
    state.set_fap_info(unit("10.0.0.2", "K7", "1.0"));
    state.append_scan_result(reply("slave", "10.0.0.4", "K7", "3.0"));
    wizard::DiscoverySettings nowhere;
    nowhere.interfaces = {QStringLiteral("no-such-interface-0")};
    const wizard::ScanStep scan = wizard::scan_units(state, nowhere);
    ASSERT_TRUE(scan.failure);
    EXPECT_EQ(scan.count, 0);
    EXPECT_EQ(scan.plan.count(), 0);
    EXPECT_EQ(state.device_model_num(), 0);
    // What was stored before is still adopted: the satellite is known for the next scan.
    EXPECT_EQ(state.re_info(), QList<UnitInfo>{unit("10.0.0.4", "K7", "3.0")});
}

TEST_P(AdoptStoredReplies, MainUnitSatellitesAndCount) {
    const ScanCase& c = GetParam();
    GlobalVars state;
    if (c.main_before)
        state.set_fap_info(*c.main_before);
    for (const QByteArray& raw : c.replies) state.append_scan_result(raw);
    wizard::adopt_stored_replies(state);
    EXPECT_EQ(state.fap_info(), c.main_after);
    EXPECT_EQ(state.re_info(), c.satellites);
    EXPECT_EQ(wizard::plan_and_count(state).count(), c.updatable);
    EXPECT_EQ(state.device_model_num(), c.updatable);
}

INSTANTIATE_TEST_SUITE_P(Scans, AdoptStoredReplies, ::testing::ValuesIn(SCAN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdoptStoredReplies, EveryScanAddsToWhatEarlierScansFound) {
    GlobalVars state;
    state.set_fap_info(unit("10.0.0.2", "K7", "1.0"));
    state.append_scan_result(reply("slave", "10.0.0.3", "K7", "2.0"));
    wizard::adopt_stored_replies(state);
    // The same satellite again, and from a new address: a second unit, counted as well.
    state.append_scan_result(reply("slave", "10.0.0.3", "K7", "2.0"));
    state.append_scan_result(reply("slave", "10.0.0.8", "K7", "2.0"));
    wizard::adopt_stored_replies(state);
    EXPECT_EQ(state.re_info(),
              (QList<UnitInfo>{unit("10.0.0.3", "K7", "2.0"), unit("10.0.0.8", "K7", "2.0")}));
    EXPECT_EQ(wizard::plan_update(state).count(), 3);
}

// ---------------------------------------------------------------------------------------------
TEST(LoginDigests, AreLowerCaseHexOfTheUtf8Bytes) {
    // The SSH user is a SHA-1 digest of 40 hex digits, while the owner digest below is MD5 with
    // 32. Swapping the two would break the login.
    EXPECT_EQ(wizard::ssh_user_of(QStringLiteral("abc")),
              QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(wizard::owner_digest_of(QStringLiteral("abc")),
              QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    // Case is kept: another case is another account.
    EXPECT_NE(wizard::ssh_user_of(QStringLiteral("Abc")),
              wizard::ssh_user_of(QStringLiteral("abc")));
    // UTF-8, not Latin-1: "é" is two bytes.
    EXPECT_EQ(
        wizard::owner_digest_of(QString::fromUtf8("\xc3\xa9")),
        QString::fromLatin1(QCryptographicHash::hash("\xc3\xa9", QCryptographicHash::Md5).toHex()));
}

struct LoginCase {
    const char* name;
    bool main_unit_known;
    bool session_opened;
    QString email;
    wizard::LoginOutcome outcome;
    QStringList lines;
    // Why the session did not open, when it did not.
    qrxv2::ErrorKind session_failure = qrxv2::ErrorKind::login_refused;
};
void PrintTo(const LoginCase& c, std::ostream* out) {
    *out << c.name;
}

const QString OWNER = QStringLiteral("owner@example.com");
const LoginCase LOGIN_CASES[] = {
    {"owner", true, true, OWNER, wizard::LoginOutcome::success, {"login success"}},
    {"not_the_owner",
     true,
     true,
     "guest@example.com",
     wizard::LoginOutcome::not_owner,
     {"owner failed"}},
    {"owner_in_other_case",
     true,
     true,
     "Owner@example.com",
     wizard::LoginOutcome::not_owner,
     {"owner failed"}},
    {"session_refused",
     true,
     false,
     OWNER,
     wizard::LoginOutcome::login_failed,
     {"normal login failed", "login failed"}},
    {"no_main_unit", false, false, OWNER, wizard::LoginOutcome::fap_not_found, {"fap not found"}},
    // A unit that answered the discovery but whose session cannot be reached says nothing
    // about the password: the owner is told the main unit cannot be reached.
    {"session_connection_refused",
     true,
     false,
     OWNER,
     wizard::LoginOutcome::main_unit_unreachable,
     {"normal login failed", "fap not found"},
     qrxv2::ErrorKind::connection},
    {"session_timed_out",
     true,
     false,
     OWNER,
     wizard::LoginOutcome::main_unit_unreachable,
     {"normal login failed", "fap not found"},
     qrxv2::ErrorKind::timeout},
    {"session_protocol_error",
     true,
     false,
     OWNER,
     wizard::LoginOutcome::login_failed,
     {"normal login failed", "login failed"},
     qrxv2::ErrorKind::protocol},
    {"not_the_owner_unreachable",
     true,
     false,
     "guest@example.com",
     wizard::LoginOutcome::not_owner,
     {"owner failed"},
     qrxv2::ErrorKind::connection},
    // The owner is checked before any session: a stranger's unit never gets a session, so a
    // wrong password there is still "not the owner".
    {"not_the_owner_wrong_password",
     true,
     false,
     "guest@example.com",
     wizard::LoginOutcome::not_owner,
     {"owner failed"}},
};

class JudgeLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(JudgeLogin, OutcomeAndConsoleLines) {
    const LoginCase& c = GetParam();
    const auto outcome = wizard::judge_login(c.main_unit_known, c.session_opened, c.email,
                                             wizard::owner_digest_of(OWNER), c.session_failure);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(wizard::login_outcome_lines(outcome), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Attempts, JudgeLogin, ::testing::ValuesIn(LOGIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MainUnitKnown, NeedsAnAddress) {
    GlobalVars state;
    EXPECT_FALSE(wizard::main_unit_known(state));
    UnitInfo no_address = unit("", "K7", "1.0");
    // unit() sets an address in every case, so it is removed here to get a unit that has none.
    no_address.ip.reset();
    state.set_fap_info(no_address);
    EXPECT_FALSE(wizard::main_unit_known(state));
    // K9 cannot be updated, yet it counts as known: the login needs an address, not a supported
    // model.
    state.set_fap_info(unit("10.0.0.2", "K9", "1.0"));
    EXPECT_TRUE(wizard::main_unit_known(state));
}

// ---------------------------------------------------------------------------------------------
TEST(UpdatePlan, UpdatableSatellitesInOrderThenTheMainUnit) {
    GlobalVars state;
    state.set_fap_info(unit("10.0.0.2", "K7", "1.0"));
    for (const UnitInfo& satellite : {unit("10.0.0.3", "K7", "2.0"), unit("10.0.0.4", "K5", "1.0"),
                                      unit("10.0.0.5", "K7", "4.0"), unit("10.0.0.6", "K7", "3.0")})
        state.append_re_info(satellite);
    const wizard::UpdatePlan plan = wizard::plan_update(state);
    EXPECT_EQ(plan.satellites, (std::vector<UnitInfo>{unit("10.0.0.3", "K7", "2.0"),
                                                      unit("10.0.0.6", "K7", "3.0")}));
    EXPECT_EQ(plan.main_unit, unit("10.0.0.2", "K7", "1.0"));

    // A main unit of another model stays in the state but is left out of the plan, so the run
    // consists of satellites alone.
    state.set_fap_info(unit("10.0.0.2", "K9", "1.0"));
    EXPECT_EQ(wizard::plan_update(state).main_unit, std::nullopt);
    // A version given as a number is kept as it stands; even were its text "1.0", it is no text.
    UnitInfo numeric = unit("10.0.0.2", "K7", "1.0");
    // The text still reads "1.0" and would match, so this flag alone keeps the unit out of the
    // plan.
    numeric.hardware_version_is_text = false;
    state.set_fap_info(numeric);
    EXPECT_EQ(wizard::plan_update(state).main_unit, std::nullopt);
}

TEST(UpdatePlan, UpdatedOrRefusedCountsAsFinished) {
    using wizard::UploadOutcome;
    const std::pair<UploadOutcome, bool> rows[] = {
        {UploadOutcome::updated, true},      {UploadOutcome::refused, true},
        {UploadOutcome::failed, false},      {UploadOutcome::interrupted, false},
        {UploadOutcome::running, false},     {UploadOutcome::waiting, false},
        {UploadOutcome::not_started, false}, {UploadOutcome::held_back, false},
        {UploadOutcome::not_back, true},     {UploadOutcome::not_accepted, false},
    };
    for (const auto& [outcome, finished] : rows)
        EXPECT_EQ(wizard::counts_as_finished(outcome), finished) << int(outcome);
}

TEST(UpdatePlan, UnitsNotUpdatedAreGroupedByWhy) {
    using wizard::UploadOutcome;
    UnitInfo no_address = unit("", "K7", "1.0");
    no_address.ip.reset();
    const std::vector<wizard::PlannedUnit> units = {
        {unit("10.0.0.3", "K7", "2.0"), UploadOutcome::updated},
        {unit("10.0.0.4", "K7", "2.0"), UploadOutcome::failed, qrxv2::ErrorKind::login_refused},
        {unit("10.0.0.5", "K7", "2.0"), UploadOutcome::refused, std::nullopt, 7},
        {unit("10.0.0.6", "K7", "2.0"), UploadOutcome::running},
        {unit("10.0.0.7", "K7", "2.0"), UploadOutcome::failed, qrxv2::ErrorKind::host_key},
        {no_address, UploadOutcome::not_started},
        {unit("10.0.0.8", "K7", "2.0"), UploadOutcome::interrupted},
        {unit("10.0.0.9", "K7", "2.0"), UploadOutcome::waiting},
        {unit("10.0.0.2", "K7", "2.0"), UploadOutcome::held_back},
        {unit("10.0.0.11", "K7", "2.0", 2222), UploadOutcome::not_back},
        {unit("10.0.0.12", "K7", "2.0", 2200), UploadOutcome::not_accepted},
    };
    const auto groups = wizard::units_not_updated(units);
    ASSERT_EQ(groups.size(), 7u);
    const std::pair<QString, QStringList> expected[] = {
        {"Refused the image:", {"10.0.0.5:22 (error_code 7)"}},
        {"Failed:", {"10.0.0.4:22 (login refused)", "10.0.0.7:22 (new host key)"}},
        {"Not accepted:", {"10.0.0.12:2200"}},
        {"Unfinished:", {"10.0.0.6:22", "10.0.0.8:22"}},
        {"Not back:", {"10.0.0.11:2222"}},
        {"Held back on purpose:", {"10.0.0.2:22"}},
        {"Not started:", {"unknown:22", "10.0.0.9:22"}},
    };
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].word, expected[i].first);
        EXPECT_EQ(groups[i].addresses, expected[i].second);
    }
    EXPECT_TRUE(wizard::any_updated(units));
    EXPECT_FALSE(wizard::any_updated({{unit("10.0.0.5", "K7", "2.0"), UploadOutcome::refused}}));
    EXPECT_TRUE(wizard::any_updated({{unit("10.0.0.5", "K7", "2.0"), UploadOutcome::not_back}}));
    EXPECT_FALSE(wizard::all_updated({{unit("10.0.0.5", "K7", "2.0"), UploadOutcome::not_back}}));
    EXPECT_FALSE(wizard::all_updated(units));
    EXPECT_TRUE(wizard::all_updated({{unit("10.0.0.3", "K7", "2.0"), UploadOutcome::updated}}));
    EXPECT_TRUE(wizard::units_not_updated({{unit("10.0.0.3", "K7", "2.0"), UploadOutcome::updated}})
                    .empty());
}

// Every character is 1 wide: the width is the text's length.
int length_of(const QString& text) {
    // QString sizes are wider than int, and the line fitting expects an int width.
    return int(text.size());
}

QStringList addresses(int n) {
    QStringList list;
    // Each address is 15 characters, the longest an IPv4 address can be, which makes the widths in
    // the rows easy to work out. The last number starts at 200, so n may go up to 56 before it
    // passes 255.
    for (int i = 0; i < n; ++i) list << QStringLiteral("255.255.255.%1").arg(200 + i);
    return list;
}

TEST(NoticeLines, FitTheirWidthAndKeepTheirNumber) {
    struct Row {
        const char* name;
        std::vector<wizard::NotUpdatedGroup> groups;
        int width;
        QStringList lines;
    };
    // The first group has a line to itself and the rest share the second, three spaces apart. At
    // width 60, twelve long addresses show two: 8 + 15 + 2 + 15 + 2 + 11 = 53 characters, and a
    // third would add about 17. In the fifth row the second line is 36 + 3 + 21 = 60, so a line
    // may fill its width exactly. The long group gives up addresses there while the short one
    // keeps its own. In the last row the groups on the shared line fall back to plain counts, with
    // "1 unit" in the singular.
    const Row rows[] = {
        {"one_group_fits",
         {{"Failed:", {"10.0.0.4", "10.0.0.7"}}},
         60,
         {"Failed: 10.0.0.4, 10.0.0.7"}},
        {"two_groups_a_line_each",
         {{"Refused the image:", {"10.0.0.5"}}, {"Failed:", {"10.0.0.4"}}},
         60,
         {"Refused the image: 10.0.0.5", "Failed: 10.0.0.4"}},
        {"the_rest_share_the_last_line",
         {{"Refused the image:", {"10.0.0.5"}},
          {"Failed:", {"10.0.0.4"}},
          {"Not started:", {"10.0.0.1"}}},
         60,
         {"Refused the image: 10.0.0.5", "Failed: 10.0.0.4   Not started: 10.0.0.1"}},
        {"a_long_group_shows_its_first_addresses",
         {{"Failed:", addresses(12)}},
         60,
         {"Failed: 255.255.255.200, 255.255.255.201, and 10 more"}},
        {"the_fullest_group_gives_way_first",
         {{"Refused the image:", {"10.0.0.5"}},
          {"Failed:", addresses(12)},
          {"Not started:", {"10.0.0.1"}}},
         60,
         {"Refused the image: 10.0.0.5",
          "Failed: 255.255.255.200, and 11 more   Not started: 10.0.0.1"}},
        {"counts_when_nothing_else_fits",
         {{"Refused the image:", addresses(4)},
          {"Failed:", addresses(3)},
          {"Unfinished:", addresses(2)},
          {"Not started:", {"10.0.0.1"}}},
         50,
         {"Refused the image: 255.255.255.200, and 3 more",
          "Failed: 3 units   Unfinished: 2 units   Not started: 1 unit"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Two lines at most. The measuring function is passed in, so the same fitting can work
        // with real font widths.
        const QStringList lines = wizard::notice_lines(row.groups, 2, row.width, length_of);
        EXPECT_EQ(lines, row.lines);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text a unit sends reaches the wizard's console lines only made safe: no byte that a terminal
// acts on, however the unit words its model, version or a datagram.

bool holds_terminal_control(const QString& line) {
    for (const QChar c : line) {
        const char16_t u = c.unicode();
        // Covers the control codes below 0x20, which include escape, carriage return and line
        // feed, then delete and the range up to 0x9f. There 0x9b starts a control sequence by
        // itself, without an escape. The last three are direction marks, which can make a line
        // read differently from what it holds.
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x202e || u == 0x2066 || u == 0x200f)
            return true;
    }
    return false;
}

TEST(ConsoleLines, UnitTextIsNeverRaw) {
    // The samples clear the screen and set the window title, overwrite a line by carriage return,
    // reverse the reading order, hide a colour code behind 10000 characters, and start a sequence
    // with the single code 0x9b. The third literal is split because "\xae7K" would take the 7 into
    // the hex escape.
    const QString hostile[] = {
        QStringLiteral("X9\x1b[2J\x1b]0;owned\x07"),
        QStringLiteral("K7\rK5"),
        QString::fromUtf8("K7\xe2\x80\xae"
                          "7K"),  // right-to-left override
        QString(10000, QLatin1Char('A')) + QStringLiteral("\x1b[31m"),
        QString(QChar(0x9b)) + QStringLiteral("2J"),
    };
    for (const QString& text : hostile) {
        SCOPED_TRACE(text.left(20).toStdString());
        GlobalVars state;
        UnitInfo main_unit = unit("10.0.0.2", "K7", "1.0");
        // The same text enters by three ways, each with its own path to the console: the main
        // unit's model, a satellite's hardware version and a skipped datagram.
        main_unit.device_model = text;
        state.set_fap_info(main_unit);
        UnitInfo satellite = unit("10.0.0.3", "K7", "2.0");
        satellite.hardware_version = text;
        state.append_re_info(satellite);
        wizard::DiscoveryReport report;
        report.skipped.append({QStringLiteral("10.0.0.9:20002"), text, 1});
        // Gathers what all three paths print, so one loop can hold each line to the same two
        // rules.
        QStringList lines{state.fap_info_console_form(), state.re_info_console_form()};
        lines << wizard::skipped_datagram_lines(report);
        for (const QString& line : lines) {
            EXPECT_FALSE(holds_terminal_control(line)) << line.left(80).toStdString();
            // The limit follows from the constant and not from the text, so the 10000-character
            // sample checks that long text is cut. The 100 leaves room for the words around it.
            EXPECT_LT(line.size(), 2 * wizard::TERMINAL_TEXT_MAX_CHARS + 100);
        }
    }
}

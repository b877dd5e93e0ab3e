#include "completion.h"

#include "command_table.h"
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"
#include "wizard/firmware_image.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>

#include <cstring>

namespace cli {

namespace {

// The words of the line as the shell will pass them to the program; a line that ends in a blank
// ends in an empty word (the one being started).
QStringList shell_words(const QString& line) {
    QStringList words;
    QString word;
    QChar quote;
    bool started = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else if (c == '\\' && quote == '"' && i + 1 < line.size() &&
                     QStringLiteral("\"\\$`").contains(line[i + 1]))
                word += line[++i];
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            started = true;
        } else if (c == '\\') {
            if (i + 1 < line.size())
                word += line[++i];
            started = true;
        } else if (c == ' ' || c == '\t') {
            if (started)
                words << word;
            word.clear();
            started = false;
        } else {
            word += c;
            started = true;
        }
    }
    words << word;
    return words;
}

QStringList starting_with(const QStringList& names, const QString& word) {
    QStringList out;
    for (const QString& name : names)
        if (name.startsWith(word) && !out.contains(name))
            out << name;
    return out;
}

// The files and folders whose names start with `word`; `take` says which files count (every
// folder does, to go on into it).
Candidates files(const QString& word, bool (*take)(const QString&) = nullptr) {
    const int slash = int(word.lastIndexOf('/'));
    const QString typed_folder = word.left(slash + 1);
    const QString prefix = word.mid(slash + 1);
    QString folder = typed_folder.isEmpty() ? QStringLiteral(".") : typed_folder;
    if (folder.startsWith(QLatin1String("~/")))
        folder = QDir::homePath() + folder.mid(1);
    QDir::Filters filter = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System;
    if (prefix.startsWith('.'))
        filter |= QDir::Hidden;
    Candidates out{CandidateKind::files, {}};
    const QFileInfoList entries = QDir(folder).entryInfoList(filter, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (name.startsWith(prefix) && (entry.isDir() || !take || take(name)))
            out.words << typed_folder + name;
    }
    return out;
}

QStringList interface_names() {
    QStringList names;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) names << i.name();
    return names;
}

// The store's entries as forget takes them: "[host]:port" loses its brackets unless the host is
// an IPv6 address (brackets glob in the shell; forget takes both forms).
QStringList forget_targets() {
    QStringList targets;
    for (const QString& name : qrxv2::KnownHostsStore().entry_names()) {
        const auto address = qrxv2::KnownHostsStore::address_of_entry(name);
        const bool bare = address && name.startsWith('[') && !address->host.contains(':');
        targets << (bare ? QStringLiteral("%1:%2").arg(address->host).arg(address->port) : name);
    }
    return targets;
}

QStringList names_of(const std::vector<OptionSpec>& options) {
    QStringList names;
    for (const OptionSpec& o : options) {
        names << QString::fromLatin1(o.name);
        if (o.short_name)
            names << QString::fromLatin1(o.short_name);
    }
    return names;
}

QStringList command_words() {
    QStringList names;
    for (const char* name : command_names()) names << QString::fromLatin1(name);
    return names;
}

Candidates words(const QStringList& names, const QString& word) {
    return {CandidateKind::words, starting_with(names, word)};
}

Candidates value_of(const OptionSpec& option, const QString& word) {
    if (!option.choices.empty()) {
        QStringList choices;
        for (const char* c : option.choices) choices << QString::fromLatin1(c);
        return words(choices, word);
    }
    switch (option.completion) {
        case ValueCompletion::file:
            return files(word);
        case ValueCompletion::interface:
            return words(interface_names(), word);
        case ValueCompletion::none:
            break;
    }
    return {};
}

Candidates operand(OperandKind kind, const QString& word) {
    switch (kind) {
        case OperandKind::image:
            return files(word, wizard::is_firmware_image_name);
        case OperandKind::host:
            return words(forget_targets(), word);
        case OperandKind::none:
            break;
    }
    return {};
}

}  // namespace

Candidates complete_line(const QString& line) {
    const QStringList typed = shell_words(line);
    const QString& word = typed.last();
    if (typed.size() <= 1)
        return {};
    if (typed.size() == 2)
        return words(command_words() + names_of(global_options()), word);
    const QByteArray command_name = typed[1].toUtf8();
    if (typed[1] == QLatin1String("help")) {
        QStringList commands = command_words();
        commands.removeAll(QStringLiteral("help"));
        return typed.size() == 3 ? words(commands, word) : Candidates{};
    }
    const CommandSpec* command = command_named(command_name.constData());
    if (!command)
        return {};
    const QByteArray previous = typed[typed.size() - 2].toUtf8();
    if (typed.size() > 3) {
        const OptionSpec* option = option_of(*command, previous.constData());
        if (option && option->value)
            return value_of(*option, word);
    }
    if (word.startsWith('-'))
        return words(names_of(command->options) << QStringLiteral("--help"), word);
    return operand(command->operand_kind, word);
}

QString candidates_text(const Candidates& candidates) {
    QString out = candidates.kind == CandidateKind::files ? QStringLiteral("files\n")
                                                          : QStringLiteral("words\n");
    for (const QString& w : candidates.words) out += w + '\n';
    return out;
}

}  // namespace cli

#pragma once

#include "EngineLocation.h"
#include "SigningKey.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <utility>

// Lays out one version of a managed program ("extractor" or "runtime") in an
// engine folder as an install leaves it: the version folder holding `files`
// (name and content), its verified marker, and "current" naming it. Returns the
// version folder.
inline QString PlaceManagedVersion(const QString& engineFolder, const QString& kind,
                                   const QString& version,
                                   const QList<std::pair<QString, QByteArray>>& files) {
    const QString kindFolder = engineFolder + u'/' + kind;
    const QString folder = kindFolder + u'/' + version;
    QDir().mkpath(folder);
    for (const auto& [name, content] : files) {
        QDir().mkpath(QFileInfo(folder + u'/' + name).path());
        WriteTestFile(folder + u'/' + name, content, true);
    }
    WriteTestFile(folder + u'/' + QString::fromLatin1(VerifiedMarker),
                  version.toUtf8() + '\n' + Sha256(version.toUtf8()) + '\n');
    QFile::remove(kindFolder + QStringLiteral("/current"));
    QFile::link(version, kindFolder + QStringLiteral("/current"));
    return folder;
}

#ifndef MIBBET_TESTS_BUTTON_TABLE_H
#define MIBBET_TESTS_BUTTON_TABLE_H

#include <QTest>

// Data rows: each control that sends, by object name, and the code it must
// send (Send before its spin box was touched sends 0).
inline void addButtonCodeRows()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("code");
    QTest::newRow("Sleep") << "SleepButtonBase" << 0;
    QTest::newRow("Party") << "PartyButtonBase" << 5;
    QTest::newRow("Sing") << "SingButtonBase" << 6;
    QTest::newRow("Dance") << "DanceButtonBase" << 9;
    QTest::newRow("Name") << "NameButtonBase" << 11;
    QTest::newRow("Sneeze") << "SneezeButtonBase" << 14;
    QTest::newRow("Send, spin box untouched") << "MiscSendBase" << 0;
}

#endif

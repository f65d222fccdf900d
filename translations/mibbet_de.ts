<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>Mibbet</name>
    <message>
        <source>Mibbet</source>
        <translation>Mibbet</translation>
    </message>
    <message>
        <source>Basic Commands</source>
        <translation>Grundbefehle</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Sing</source>
        <translation>Singen</translation>
    </message>
    <message>
        <source>Party</source>
        <translation>Feiern</translation>
    </message>
    <message>
        <source>Sleep</source>
        <translation>Schlafen</translation>
    </message>
    <message>
        <source>Dance</source>
        <translation>Tanzen</translation>
    </message>
    <message>
        <source>Sneeze</source>
        <translation>Niesen</translation>
    </message>
    <message>
        <source>Delay (ms)</source>
        <translation>Pause (ms)</translation>
    </message>
    <message>
        <source>Other Commands</source>
        <translation>Weitere Befehle</translation>
    </message>
    <message>
        <source>The serial port that Mibbet should use, normally /dev/ttyS2 or /dev/ttySA2</source>
        <translation>Die serielle Schnittstelle, die Mibbet benutzen soll, normalerweise /dev/ttyS2 oder /dev/ttySA2</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>Senden</translation>
    </message>
    <message>
        <source>IR Port Device</source>
        <translation>IR-Schnittstelle</translation>
    </message>
    <message>
        <source>/dev/ttyS2</source>
        <translation>/dev/ttyS2</translation>
    </message>
</context>
<context>
    <name>Sending</name>
    <message>
        <source>Form1</source>
        <translation>Formular1</translation>
    </message>
    <message>
        <source>Sending, please wait...</source>
        <translation>Senden, bitte warten...</translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>IrFailure</name>
    <message>
        <source>empty device path</source>
        <translation>leerer Gerätepfad</translation>
    </message>
    <message>
        <source>device path is longer than %1 bytes</source>
        <translation>Gerätepfad ist länger als %1 Bytes</translation>
    </message>
    <message>
        <source>the file belongs to group &apos;%1&apos;, which may not read it either; its owner can allow it with chmod</source>
        <translation>die Datei gehört der Gruppe &apos;%1&apos;, die sie auch nicht lesen darf; ihr Eigentümer kann es mit chmod erlauben</translation>
    </message>
    <message>
        <source>the file belongs to group &apos;%1&apos;, which may not write to it either; its owner can allow it with chmod</source>
        <translation>die Datei gehört der Gruppe &apos;%1&apos;, die auch nicht darauf schreiben darf; ihr Eigentümer kann es mit chmod erlauben</translation>
    </message>
    <message>
        <source>the device belongs to group &apos;%1&apos;, which may not read it either; a udev rule can give it to a group whose members may, such as dialout</source>
        <translation>das Gerät gehört der Gruppe &apos;%1&apos;, die es auch nicht lesen darf; eine udev-Regel kann es einer Gruppe geben, deren Mitglieder es dürfen, etwa dialout</translation>
    </message>
    <message>
        <source>the device belongs to group &apos;%1&apos;, which may not write to it either; a udev rule can give it to a group whose members may, such as dialout</source>
        <translation>das Gerät gehört der Gruppe &apos;%1&apos;, die auch nicht darauf schreiben darf; eine udev-Regel kann es einer Gruppe geben, deren Mitglieder es dürfen, etwa dialout</translation>
    </message>
    <message>
        <source>the file belongs to group &apos;%1&apos;; the usual fix is membership of it: sudo usermod -aG %1 &quot;$USER&quot;, then log in again</source>
        <translation>die Datei gehört der Gruppe &apos;%1&apos;; die übliche Abhilfe ist die Mitgliedschaft darin: sudo usermod -aG %1 &quot;$USER&quot;, danach neu anmelden</translation>
    </message>
    <message>
        <source>the device belongs to group &apos;%1&apos;; the usual fix is membership of it: sudo usermod -aG %1 &quot;$USER&quot;, then log in again</source>
        <translation>das Gerät gehört der Gruppe &apos;%1&apos;; die übliche Abhilfe ist die Mitgliedschaft darin: sudo usermod -aG %1 &quot;$USER&quot;, danach neu anmelden</translation>
    </message>
    <message>
        <source>command code out of range</source>
        <translation>Befehlscode außerhalb des Bereichs</translation>
    </message>
    <message>
        <source>it is a FIFO and nothing is reading it</source>
        <translation>es ist ein FIFO, aus dem niemand liest</translation>
    </message>
    <message>
        <source>the system refuses this device to the program; under a systemd unit, its DeviceAllow= must name it</source>
        <translation>das System verweigert dem Programm dieses Gerät; unter einer systemd-Unit muss deren DeviceAllow= es nennen</translation>
    </message>
    <message>
        <source>a pseudo-terminal&apos;s link appears only once the program that makes it, such as socat, runs; </source>
        <translation>der Link eines Pseudo-Terminals entsteht erst, wenn das Programm läuft, das ihn anlegt, etwa socat; </translation>
    </message>
    <message>
        <source>to capture the frames in a file, create it first</source>
        <translation>um die Rahmen in einer Datei aufzufangen, zuerst die Datei anlegen</translation>
    </message>
    <message>
        <source>is a regular file that holds other data; not writing to it</source>
        <translation>ist eine gewöhnliche Datei mit anderen Daten; es wird nicht hineingeschrieben</translation>
    </message>
    <message>
        <source>device is busy: another program is sending to it</source>
        <translation>Gerät ist belegt: ein anderes Programm sendet darauf</translation>
    </message>
    <message>
        <source>stopped while waiting for the device; nothing was sent</source>
        <translation>beim Warten auf das Gerät angehalten; nichts wurde gesendet</translation>
    </message>
    <message>
        <source>cannot lock the device: %1</source>
        <translation>Gerät kann nicht gesperrt werden: %1</translation>
    </message>
    <message>
        <source>write failed after %1 of %2 frames: %3</source>
        <translation>Schreiben nach %1 von %2 Rahmen fehlgeschlagen: %3</translation>
    </message>
    <message>
        <source>write failed after %1 of %2 frames: device is not taking data</source>
        <translation>Schreiben nach %1 von %2 Rahmen fehlgeschlagen: Gerät nimmt keine Daten an</translation>
    </message>
</context>
<context>
    <name>Mibbet</name>
    <message>
        <source>Mibbet</source>
        <translation>Mibbet</translation>
    </message>
    <message>
        <source>Other command code</source>
        <translation>Code des weiteren Befehls</translation>
    </message>
    <message>
        <source>Send the code</source>
        <translation>Code senden</translation>
    </message>
    <message>
        <source>IR port device</source>
        <translation>Gerät der IR-Schnittstelle</translation>
    </message>
    <message>
        <source>Delay before each frame, in milliseconds</source>
        <translation>Pause vor jedem Rahmen, in Millisekunden</translation>
    </message>
    <message>
        <source>the device path cannot be used as a file name</source>
        <translation>der Gerätepfad taugt nicht als Dateiname</translation>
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
    <message>
        <source>Waiting for the device...</source>
        <translation>Warten auf Gerät...</translation>
    </message>
</context>
</TS>

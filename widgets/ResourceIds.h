#pragma once

// Control and command numbers of the main window, its menus and the debug
// pane. The proportional layout keys on the control numbers, so they stay the
// same as the original tool's.

enum ControlId : int {
    kIdOutputPane = 0, // the debug pane has no number of its own
    kIdItemList = 1000,
    kIdAutoCombo = 1003,
    kIdWriteButton = 1008,
    kIdStopButton = 1009,
    kIdConnectButton = 1010,
    kIdMacStartEdit = 1011,
    kIdMacEndEdit = 1012,
    kIdStartLabel = 1013,
    kIdEndLabel = 1014,
    kIdReadButton = 1015,
    kIdMacGroup = 1016,
    kIdAboutText = 1017,
    kIdOutputList = 1004 // the list inside the debug pane
};

enum MenuCommand : int {
    kCmdOpenFile = 32771,
    kCmdExit = 32772,
    kCmdAbout = 32773,
    kCmdComPort = 32774,
    kCmdClearOutput = 32780,
    kCmdLoadPublicKey = 32782,
    kCmdProductionPanel = 32790, // beyond the original's numbers
    kCmdMacLedger = 32791,
    kCmdSaveJob = 32792,
    kCmdOpenJob = 32793
};

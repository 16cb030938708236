// Serial port file interface and COM port records (line settings, time-outs,
// comm events, modem status), as the serial framework and its users see them.
#pragma once

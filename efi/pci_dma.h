// Quieting PCI devices before the firmware is left ("efi=disable_early_pci_dma"):
// the drivers of devices off bus 0 are disconnected, VGA controllers
// excepted, and every PCI-to-PCI bridge stops mastering the bus.
#pragma once

// Nothing that fails here stops the boot; failures of the handle search, the
// handle buffer and a bridge's command write are logged.
void stop_pci_dma();

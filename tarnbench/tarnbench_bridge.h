#ifndef TARNBENCH_BRIDGE_H
#define TARNBENCH_BRIDGE_H
/*
 * TarnBench's bridges to the presence sensor's controller (I2C address 0x5A) and its enable line:
 *
 *   ft4222_*  an FT4222 in mode 0 through the FT4222 library: interface A the I2C master at
 *             400 kHz, interface B GPIO2 the sensor's enable line;
 *   ftdi_*    an FT232H module ("UM232H") in MPSSE mode with a bit-level I2C built from MPSSE
 *             commands: ADBUS0 SCL, ADBUS1 SDA out, ADBUS2 SDA in, ADBUS3 the sensor's interrupt
 *             (active low), ADBUS4 the sensor's enable line.
 *
 * Both have the same shape: init, close, I2C read, I2C write (a command byte and its payload),
 * power on and off, interrupt pin. Results are true on success; every fault prints a line to
 * standard error and gives false. Transfers that would not fit the bridge's buffers are refused
 * (263 payload bytes on the FT4222; 2,048 MPSSE bytes out and in on the FT232H).
 *
 * No vendor library stands behind them here: the driver calls go to the program's own layer
 * (Platform/Ftdi/FtdiApi.hpp), which lists no device unless simulated bridges are selected
 * (CORVANE_SIM_BRIDGE, e.g. "presence-ft4222" or "presence-ft232h").
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARNBENCH_BRIDGE_EXPORT __attribute__((visibility("default")))

#define TARNBENCH_SENSOR_ADDRESS 0x5Au
#define FT4222_WRITE_BUFFER_BYTES 264u /* the command byte and up to 263 payload bytes */
#define FTDI_BUFFER_BYTES 2048u

/* Mode 2's part of the device context: the I2C interface's handle once ft4222_init succeeded. */
typedef struct {
  void* i2c_handle;
} ft4222_dev_t;

/* Mode 1's part of the device context. */
typedef struct {
  uint32_t status;                /* the last D2XX status */
  void* handle;                   /* null until ftdi_init opened the module */
  uint8_t out[FTDI_BUFFER_BYTES]; /* the MPSSE commands of one transaction */
  uint8_t in[FTDI_BUFFER_BYTES];  /* what they returned */
  uint32_t out_count;
  uint8_t enabled; /* the sensor's enable line */
} ftdi_dev_t;

/* Status names of the FT4222 library and of D2XX; "unknown" for other codes. */
TARNBENCH_BRIDGE_EXPORT const char* ft4222_status_name(int status);
TARNBENCH_BRIDGE_EXPORT const char* ft_status_name(int status);

TARNBENCH_BRIDGE_EXPORT bool ft4222_init(ft4222_dev_t* device);
TARNBENCH_BRIDGE_EXPORT bool ft4222_close(ft4222_dev_t* device);
/* `reg` is not sent: the controller reads from its own pointer. */
TARNBENCH_BRIDGE_EXPORT bool ft4222_i2c_read(ft4222_dev_t* device, uint8_t reg, uint8_t* buffer, size_t n);
TARNBENCH_BRIDGE_EXPORT bool ft4222_i2c_write(ft4222_dev_t* device, uint8_t command, const uint8_t* payload, size_t n);
TARNBENCH_BRIDGE_EXPORT void ft4222_power_on(void);
TARNBENCH_BRIDGE_EXPORT void ft4222_power_off(void);
/* The interrupt pin is not read on this bridge: does nothing. */
TARNBENCH_BRIDGE_EXPORT void ft4222_interrupt_pin_state(void);

TARNBENCH_BRIDGE_EXPORT bool ftdi_init(ftdi_dev_t* dev);
TARNBENCH_BRIDGE_EXPORT bool ftdi_close(ftdi_dev_t* dev);
TARNBENCH_BRIDGE_EXPORT bool ftdi_i2c_read(ftdi_dev_t* dev, uint8_t reg, uint8_t* buffer, size_t n);
TARNBENCH_BRIDGE_EXPORT bool ftdi_i2c_write(ftdi_dev_t* dev, uint8_t command, const uint8_t* payload, size_t n);
TARNBENCH_BRIDGE_EXPORT bool ftdi_set_tarn_power(ftdi_dev_t* dev);
TARNBENCH_BRIDGE_EXPORT bool ftdi_power_on(ftdi_dev_t* dev);
TARNBENCH_BRIDGE_EXPORT bool ftdi_power_off(ftdi_dev_t* dev);
/* level: the interrupt pin (ADBUS3), 1 high, 0 low. */
TARNBENCH_BRIDGE_EXPORT bool ftdi_interrupt_pin_state(ftdi_dev_t* dev, uint8_t* level);

#ifdef __cplusplus
}
#endif

#endif

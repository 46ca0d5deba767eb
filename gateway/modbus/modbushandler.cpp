/*
 * Answers Modbus TCP requests for the cards of a CardHub. handle checks the header and maps the
 * unit ID to a card through cardOfUnit. It then takes one snapshot of that card's state and
 * dispatches to read, writeCoils or writeRegisters. Reads fill the client's Scratch mapping from
 * the snapshot and let modbus_reply encode it. Writes become HubCommands run through carryOut and
 * are answered only after that. Pulse generator fields live in settings, one Generators array per
 * card, shared by all clients under settingsMutex. They reach the card only when a Run or the
 * delay-off register is written.
 */
#include "gateway/modbus/modbushandler.h"

#include "platform/api/delayoffunit.h"
#include "platform/core/boardstatus.h"

#include <modbus.h>

namespace {

bool isWrite(int function)
{
    return function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER
           || function == MODBUS_FC_WRITE_MULTIPLE_COILS || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

// Register reg of a group's packed words: 2g holds lines 0-15 of group g.
std::uint16_t packed(const std::array<std::uint32_t, CardState::MaxGroups> &words, int reg)
{
    return std::uint16_t(words[std::size_t(reg / 2)] >> (16 * (reg % 2)));
}

// A delay in 0.1 s as the card's unit and count, if it has one.
bool delayCode(int tenths, int &unit, int &count)
{
    // The smallest unit is tried first, so 5 stays Tenth count 5 and 30 gives Half count 6. 50
    // gives Second count 5 because 10 halves exceed 9. Values of 0, 95 or above 90 have no code.
    if (tenths >= 1 && tenths <= 9) {
        unit = DelayOffUnit::Tenth;
        count = tenths;
    } else if (tenths > 0 && tenths % 5 == 0 && tenths / 5 <= 9) {
        unit = DelayOffUnit::Half;
        count = tenths / 5;
    } else if (tenths > 0 && tenths % 10 == 0 && tenths / 10 <= 9) {
        unit = DelayOffUnit::Second;
        count = tenths / 10;
    } else {
        return false;
    }
    return true;
}

} // namespace

// header is the MBAP length, so bytes[header] is the function code and bytes[header-1] the unit
// ID. word(at) reads a big-endian 16-bit field at offset at past the header.
struct ModbusHandler::Request
{
    modbus_t *ctx = nullptr;
    const std::uint8_t *bytes = nullptr;
    int length = 0;
    int header = 0;
    int function = 0;
    int card = -1;
    int address = 0;
    int quantity = 0; // or the value of a single write
    // One copy per request, so every range and link check of the request sees the same report.
    CardState state;
    const QString *origin = nullptr;

    std::uint16_t word(int at) const { return std::uint16_t(bytes[header + at] << 8 | bytes[header + at + 1]); }
};

// Sized for the largest read of each table, so any accepted quantity fits from index 0. The start_
// fields set later move that window to the requested address.
ModbusHandler::Scratch::Scratch()
    : mapping(modbus_mapping_new(MODBUS_MAX_READ_BITS, MODBUS_MAX_READ_BITS, MODBUS_MAX_READ_REGISTERS,
                                 MODBUS_MAX_READ_REGISTERS))
{
}

ModbusHandler::Scratch::~Scratch()
{
    modbus_mapping_free(mapping);
}

ModbusHandler::ModbusHandler(CardHub &hub)
    : hub(hub)
    , settings(std::size_t(hub.cardCount()))
{
    // Unit IDs with no card stay -1 and are answered with a gateway path exception. Only the low 8
    // bits of a card's unit count, and a later card with the same unit replaces an earlier one.
    cardOfUnit.fill(-1);
    for (int card = 0; card < hub.cardCount(); ++card)
        cardOfUnit[std::size_t(hub.info(card).unit & 0xFF)] = card;
}

ModbusHandler::Counters ModbusHandler::counters() const
{
    Counters c;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
        // Relaxed loads: each counter is read on its own, so the snapshot need not agree across
        // counters.
        c.requests[i] = requestCount[i].load(std::memory_order_relaxed);
        c.exceptions[i] = exceptionCount[i].load(std::memory_order_relaxed);
    }
    return c;
}

int ModbusHandler::handle(modbus_t *ctx, const std::uint8_t *request, int length, Scratch &scratch,
                          const QString &origin)
{
    const int header = modbus_get_header_length(ctx);
    // A message too short to hold a function code gets no reply, and -1 ends the connection.
    if (header < 1 || length < header + 1)
        return -1;
    // 0 and 128 to 255 are no function: an exception reply to them would
    // itself look like a request's answer.
    if (request[header] == 0 || request[header] >= 0x80)
        return -1;
    Request r;
    r.ctx = ctx;
    r.bytes = request;
    r.length = length;
    r.header = header;
    r.function = request[header];
    r.origin = &origin;
    // Counted before the function check, so unsupported codes show in the counters too.
    requestCount[std::size_t(r.function)].fetch_add(1, std::memory_order_relaxed);
    switch (r.function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        break;
    default:
        return fail(r, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    r.card = cardOfUnit[request[header - 1]];
    if (r.card < 0)
        return fail(r, MODBUS_EXCEPTION_GATEWAY_PATH);
    // On a read-only hub, writes are refused as an illegal function before any field is read.
    if (isWrite(r.function) && hub.readOnly())
        return fail(r, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    // Every function served has an address and a quantity (or a value).
    if (length < header + 5)
        return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    r.address = r.word(1);
    r.quantity = r.word(3);
    // Every later path takes its link and range checks from this snapshot.
    r.state = hub.state(r.card);
    switch (r.function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        return writeCoils(r, scratch);
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return writeRegisters(r, scratch);
    default:
        return read(r, scratch);
    }
}

int ModbusHandler::read(Request &r, Scratch &scratch)
{
    modbus_mapping_t &m = *scratch.mapping;
    const CardState &st = r.state;
    const int a = r.address;
    const int q = r.quantity;
    const int end = a + q;
    if (r.function == MODBUS_FC_READ_COILS || r.function == MODBUS_FC_READ_DISCRETE_INPUTS) {
        if (q < 1 || q > MODBUS_MAX_READ_BITS)
            return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        // The range is checked before the link, so an out-of-range read gets an address exception
        // even while the link is down.
        if (end > st.lines())
            return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        if (!st.linkUp)
            return fail(r, MODBUS_EXCEPTION_GATEWAY_TARGET);
        const bool coils = r.function == MODBUS_FC_READ_COILS;
        std::uint8_t *tab = coils ? m.tab_bits : m.tab_input_bits;
        for (int i = 0; i < q; ++i)
            tab[i] = coils ? st.output(a + i) : st.input(a + i);
        (coils ? m.start_bits : m.start_input_bits) = a;
        (coils ? m.nb_bits : m.nb_input_bits) = q;
        return reply(r, scratch);
    }
    if (q < 1 || q > MODBUS_MAX_READ_REGISTERS)
        return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const bool holding = r.function == MODBUS_FC_READ_HOLDING_REGISTERS;
    std::uint16_t *tab = holding ? m.tab_registers : m.tab_input_registers;
    // The packed registers are 0 to 2G-1. With 2 groups, a read of 2 at address 3 ends at 5,
    // misses this range and falls through to the others, then to an address exception.
    if (end <= 2 * st.groups) {
        if (!st.linkUp)
            return fail(r, MODBUS_EXCEPTION_GATEWAY_TARGET);
        for (int i = 0; i < q; ++i)
            tab[i] = packed(holding ? st.outputs : st.inputs, a + i);
    } else if (!holding && a >= StatusRegisters && end <= StatusRegisters + StatusCount) {
        // The gateway's own view of the card: there to be read while the link is down.
        const std::uint32_t reports = std::uint32_t(st.counters.reports);
        const std::uint32_t lost = std::uint32_t(st.counters.reportsLost);
        // The 32-bit counters are split into a high and a low register, and a negative frame, type
        // or firmware reads as 0.
        const std::uint16_t status[StatusCount] = {std::uint16_t(st.linkUp),
                                                   std::uint16_t(std::max(st.frame, 0)),
                                                   std::uint16_t(std::max(st.cardType, 0)),
                                                   std::uint16_t(std::max(st.firmware, 0)),
                                                   std::uint16_t(reports >> 16),
                                                   std::uint16_t(reports),
                                                   std::uint16_t(lost >> 16),
                                                   std::uint16_t(lost)};
        for (int i = 0; i < q; ++i)
            tab[i] = status[a + i - StatusRegisters];
    } else if (holding && a >= PulseRegisters && end <= DelayOffRegister + 1) {
        if (!st.linkUp)
            return fail(r, MODBUS_EXCEPTION_GATEWAY_TARGET);
        Generators g;
        {
            std::lock_guard<std::mutex> lock(settingsMutex);
            // Copied under the lock, so the reply is built without holding it.
            g = settings[std::size_t(r.card)];
        }
        for (int i = 0; i < q; ++i) {
            const int reg = a + i;
            if (reg == DelayOffRegister) {
                // Delay-off has no stored value and always reads 0.
                tab[i] = 0;
                continue;
            }
            const int p = (reg - PulseRegisters) / PulseBlock;
            const Generator &gen = g[std::size_t(p)];
            switch ((reg - PulseRegisters) % PulseBlock) {
            // Run shows the card's reported pulser bits, not what a client last wrote.
            case Run: tab[i] = (st.pulsersBusy >> p) & 1u; break;
            case Count: tab[i] = gen.count; break;
            case OnMs: tab[i] = gen.onMs; break;
            case OffMs: tab[i] = gen.offMs; break;
            case FirstMs: tab[i] = gen.firstMs; break;
            case Polarity: tab[i] = gen.positive; break;
            // Spare1 and Spare2 always read 0.
            default: tab[i] = 0; break;
            }
        }
    } else {
        return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    }
    (holding ? m.start_registers : m.start_input_registers) = a;
    (holding ? m.nb_registers : m.nb_input_registers) = q;
    return reply(r, scratch);
}

int ModbusHandler::writeCoils(Request &r, Scratch &scratch)
{
    const CardState &st = r.state;
    const int a = r.address;
    HubCommand command;
    int q = 1;
    if (r.function == MODBUS_FC_WRITE_SINGLE_COIL) {
        // For a single coil the value must be exactly 0xFF00 (on) or 0x0000 (off).
        if (r.quantity != 0xFF00 && r.quantity != 0x0000)
            return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        if (a >= st.lines())
            return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        command = HubCommand::write(a, r.quantity == 0xFF00);
    } else {
        q = r.quantity;
        // The byte count sits at offset 5. When the message is too short it is -1, which fails the
        // check below.
        const int bytes = r.length > r.header + 5 ? r.bytes[r.header + 5] : -1;
        // For example, 10 coils need a byte count of at least 2, and the message must really hold
        // those bytes.
        if (q < 1 || q > MODBUS_MAX_WRITE_BITS || bytes * 8 < q || r.length < r.header + 6 + bytes)
            return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        if (a + q > st.lines())
            return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        std::vector<bool> levels(static_cast<std::size_t>(q));
        for (int i = 0; i < q; ++i)
            levels[std::size_t(i)] = (r.bytes[r.header + 6 + i / 8] >> (i % 8)) & 1;
        command = HubCommand::writeLines(a, std::move(levels));
    }
    // The link is checked after the fields, so a malformed request is refused as such even with
    // the link down.
    if (!st.linkUp)
        return fail(r, MODBUS_EXCEPTION_GATEWAY_TARGET);
    if (const int code = carryOut(r, std::move(command)))
        return code;
    // Set so that modbus_reply's own range check on the mapping covers exactly the written coils.
    scratch.mapping->start_bits = a;
    scratch.mapping->nb_bits = q;
    return reply(r, scratch);
}

int ModbusHandler::writeRegisters(Request &r, Scratch &scratch)
{
    const CardState &st = r.state;
    const int a = r.address;
    std::vector<std::uint16_t> values;
    if (r.function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        values.push_back(std::uint16_t(r.quantity));
    } else {
        const int q = r.quantity;
        const int bytes = r.length > r.header + 5 ? r.bytes[r.header + 5] : -1;
        // The byte count must be exactly two per register.
        if (q < 1 || q > MODBUS_MAX_WRITE_REGISTERS || bytes != 2 * q || r.length < r.header + 6 + bytes)
            return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        for (int i = 0; i < q; ++i)
            values.push_back(r.word(6 + 2 * i));
    }
    const int q = int(values.size());
    // Pulse and delay-off registers are settings and never touch the outputs.
    if (a >= PulseRegisters && a + q <= DelayOffRegister + 1)
        return writeSettings(r, scratch, values);
    // Apart from settings, only the packed output registers can be written.
    if (a + q > 2 * st.groups)
        return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    if (!st.linkUp)
        return fail(r, MODBUS_EXCEPTION_GATEWAY_TARGET);
    std::vector<bool> levels(static_cast<std::size_t>(16 * q));
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = (values[i / 16] >> (i % 16)) & 1;
    if (const int code = carryOut(r, HubCommand::writeLines(16 * a, std::move(levels))))
        return code;
    scratch.mapping->start_registers = a;
    scratch.mapping->nb_registers = q;
    return reply(r, scratch);
}

int ModbusHandler::writeSettings(Request &r, Scratch &scratch, const std::vector<std::uint16_t> &values)
{
    const int a = r.address;
    const int q = int(values.size());
    // Every value is checked before any is stored, so a refused request changes no setting.
    for (int i = 0; i < q; ++i) {
        const int reg = a + i;
        const int v = values[std::size_t(i)];
        int unit, count;
        bool valid = true;
        if (reg == DelayOffRegister) {
            // The delay-off value must be one delayCode can express.
            valid = delayCode(v, unit, count);
        } else {
            switch ((reg - PulseRegisters) % PulseBlock) {
            case Run:
            case Polarity: valid = v <= 1; break;
            case Count: valid = v >= 1; break;
            case Spare1:
            case Spare2: valid = v == 0; break;
            // OnMs, OffMs and FirstMs take any value.
            default: break;
            }
        }
        if (!valid)
            return fail(r, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (!r.state.linkUp)
        return fail(r, MODBUS_EXCEPTION_GATEWAY_TARGET);
    // The fields first, then what the request starts or stops, in address
    // order: one request may set a generator's fields and start it.
    std::vector<HubCommand> commands;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        Generators &g = settings[std::size_t(r.card)];
        for (int i = 0; i < q; ++i) {
            const int reg = a + i;
            if (reg == DelayOffRegister)
                continue;
            Generator &gen = g[std::size_t((reg - PulseRegisters) / PulseBlock)];
            const std::uint16_t v = values[std::size_t(i)];
            switch ((reg - PulseRegisters) % PulseBlock) {
            case Count: gen.count = v; break;
            case OnMs: gen.onMs = v; break;
            case OffMs: gen.offMs = v; break;
            case FirstMs: gen.firstMs = v; break;
            case Polarity: gen.positive = v; break;
            default: break;
            }
        }
        // This pass runs after all fields are stored. Writing Count, OnMs and Run in one request
        // therefore starts the train with the new values.
        for (int i = 0; i < q; ++i) {
            const int reg = a + i;
            const std::uint16_t v = values[std::size_t(i)];
            if (reg == DelayOffRegister) {
                int unit = 0, count = 0;
                // Already checked above, so unit and count are always set here.
                delayCode(v, unit, count);
                commands.push_back(HubCommand::delayOff(unit, count));
                continue;
            }
            if ((reg - PulseRegisters) % PulseBlock != Run)
                continue;
            const int p = (reg - PulseRegisters) / PulseBlock;
            const Generator &gen = g[std::size_t(p)];
            // Run is 0 or 1 after the checks: 1 starts the generator with its stored fields, 0
            // stops it.
            commands.push_back(v ? HubCommand::pulse(p, gen.count, gen.onMs, gen.offMs, gen.firstMs, gen.positive != 0)
                                 : HubCommand::pulseStop(p));
        }
    }
    // The commands run after the lock is released. The first failure is answered and skips the
    // rest, but the fields already stored remain.
    for (HubCommand &command : commands) {
        if (const int code = carryOut(r, std::move(command)))
            return code;
    }
    scratch.mapping->start_registers = a;
    scratch.mapping->nb_registers = q;
    return reply(r, scratch);
}

int ModbusHandler::carryOut(Request &r, HubCommand command)
{
    command.origin = *r.origin;
    const bool stop = command.kind == HubCommand::Kind::PulseStop;
    const CommandResult result = hub.execute(r.card, std::move(command));
    // Stopping a generator that has already finished is done all the same.
    if (result.ok() || (stop && result.status == StatusNoPulser))
        return 0;
    // Any other refusal is answered as a server failure.
    if (result.status == StatusLinkDown)
        return fail(r, MODBUS_EXCEPTION_GATEWAY_TARGET);
    return fail(r, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
}

int ModbusHandler::reply(Request &r, Scratch &scratch)
{
    // A failed send gives -1, which ends the connection.
    return modbus_reply(r.ctx, r.bytes, r.length, scratch.mapping) < 0 ? -1 : 0;
}

int ModbusHandler::fail(Request &r, int code)
{
    exceptionCount[std::size_t(code)].fetch_add(1, std::memory_order_relaxed);
    // Returns the exception code sent, or -1 when sending failed.
    return modbus_reply_exception(r.ctx, r.bytes, unsigned(code)) < 0 ? -1 : code;
}

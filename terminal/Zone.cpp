#include "terminal/Zone.h"

Zone::Zone(Config& config, Terminal* terminal, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_terminal(terminal)
{
}

Zone::~Zone() = default;

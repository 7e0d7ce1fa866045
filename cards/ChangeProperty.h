#pragma once

// Sets a property's member and emits its notify signal, only when the value changes.
template<typename Owner, typename T, typename Signal>
void changeProperty(Owner* owner, T& member, const T& value, Signal signal)
{
    if (member == value)
        return;
    member = value;
    emit(owner->*signal)();
}

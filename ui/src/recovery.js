// Recovery flow and recovery log.
// Stand-ins until this area is built: each does nothing.

export function recoverSelected() {}

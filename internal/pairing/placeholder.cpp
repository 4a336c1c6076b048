// pairing

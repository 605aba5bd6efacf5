from quillane.metadata.rules.association import Association
